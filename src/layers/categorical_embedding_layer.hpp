#pragma once
// CategoricalEmbeddingLayer: reads whole-number category codes from the listed input columns and
// replaces each with a trained `width`-wide vector, passing the other columns through (see
// ColumnSplit for the output's order). Column j has a table of cardinalities[j] rows; its row 0 is
// the reserved row for a missing or unseen category, and a code from cardinalities[j] up reads
// row 0 too. A code that is negative, NaN, infinite or not a whole number is refused with
// std::invalid_argument: by the model's check of its input before a call does any work, where
// the codes are columns of the model's input passed through the layers before (see
// Layer::checked_columns), and by forward in any case. The tables are stacked in one tensor, "embeddings", table j's rows
// after those of the tables before it, drawn uniform in ±1/sqrt(width) at construction.
// The gradient reaches only the rows a batch reads (a scatter-add); the optimizers step every
// row, as a dense gradient that is zero elsewhere (so Adam's moments decay on untouched rows).

#include <cstdint>
#include <optional>
#include <vector>

#include "core/layer.hpp"
#include "layers/column_split.hpp"

namespace quillmere::layers {

class CategoricalEmbeddingLayer : public core::Layer {
public:
    // std::invalid_argument for the column split's checks, a cardinality list of another length
    // than the columns', a cardinality below 1 or above 2^24, or more table rows than 2^31 - 1.
    CategoricalEmbeddingLayer(std::int64_t input_size, const core::IntegerList& columns,
                              const core::IntegerList& cardinalities, std::int64_t width,
                              std::optional<std::uint32_t> seed = std::nullopt);
    // Takes the given tables (sum(cardinalities) x width) and draws nothing; also
    // std::invalid_argument for non-finite values.
    CategoricalEmbeddingLayer(std::int64_t input_size, const core::IntegerList& columns,
                              const core::IntegerList& cardinalities, core::Matrix embeddings);

    core::Tensor* forward(core::Graph& graph, core::Tensor* x) override;
    bool rows_apart() const override { return true; }
    Eigen::Index copied_from(Eigen::Index column) const override {
        return split_.copied_from(column);
    }
    std::vector<core::Tensor*> parameters() override { return {&table_}; }
    Eigen::Index output_width(Eigen::Index width, core::WidthWalk& walk) const override;
    std::vector<Eigen::Index> checked_columns() const override;
    void check_columns(const core::MatrixView& x,
                       const std::vector<Eigen::Index>& at) const override;
    void check_value(std::size_t j, float value, Eigen::Index row,
                     Eigen::Index column) const override {
        row_of(j, value, row, column);
    }
    // The codes of an input of this layer.
    void check_input(const core::MatrixView& x) const;

    const ColumnSplit& split() const { return split_; }
    // The first row of each column's table in the stacked tensor.
    const std::vector<std::int64_t>& offsets() const { return offsets_; }
    // A copy of the stacked tables; std::runtime_error while a fit on another thread trains it.
    core::Matrix embeddings() const;

    // Settings input_size, columns, cardinalities, width (implied by the tensor); tensor
    // embeddings (sum(cardinalities) x width).
    static const core::Kind<core::Layer> kind_info;
    const core::Kind<core::Layer>& kind() const override { return kind_info; }
    std::vector<core::SettingValue> settings() const override;
    std::vector<core::Matrix> tensors() const override { return {embeddings()}; }

    static void lookup_backward(const core::OpRecord& record);

private:
    // The table row code `value` of listed column j reads (checked; a message names `column` of
    // the model's input when given, else the layer's own input column).
    std::int64_t row_of(std::size_t j, float value, Eigen::Index row,
                        Eigen::Index column = -1) const;

    ColumnSplit split_;
    core::IntegerList cardinalities_;
    std::vector<std::int64_t> offsets_;
    std::vector<Eigen::Index> code_columns_;  // the listed columns, as check_columns takes them
    core::Tensor table_;
};

}  // namespace quillmere::layers
