#pragma once
// What the embedding layers share: an input of `input_size` columns, some of which (`columns`,
// in the order given) are each replaced by a `width`-wide vector, the others passed through. The
// output is the passed-through columns in their order, then the listed columns' vectors in the
// listed order: input_size - len(columns) + len(columns) * width columns.

#include <cstdint>
#include <vector>

#include "core/graph.hpp"
#include "core/kind.hpp"
#include "core/layer.hpp"

namespace quillmere::layers {

class ColumnSplit {
public:
    // std::invalid_argument, naming `kind`, for a negative input_size or width, an empty list, a
    // column outside 0 .. input_size - 1 or a column listed twice.
    ColumnSplit(const char* kind, std::int64_t input_size, const core::IntegerList& columns,
                std::int64_t width);

    std::int32_t input_size() const { return input_size_; }
    std::int32_t width() const { return width_; }
    // The listed columns, in order, and the others, in order.
    const std::vector<std::int32_t>& columns() const { return columns_; }
    const std::vector<std::int32_t>& passed() const { return passed_; }
    std::int32_t count() const { return static_cast<std::int32_t>(columns_.size()); }
    std::int32_t output_size() const { return output_size_; }
    core::IntegerList column_list() const { return {columns_.begin(), columns_.end()}; }

    // The input column output column `column` copies (a passed column), or -1.
    Eigen::Index copied_from(Eigen::Index column) const {
        return column >= 0 && column < static_cast<Eigen::Index>(passed_.size())
                   ? passed_[static_cast<std::size_t>(column)]
                   : -1;
    }

    // Requires input_size() columns (naming `layer`, e.g. "A categorical embedding layer").
    Eigen::Index output_width(Eigen::Index width, core::WidthWalk& walk, const char* layer) const;
    // Guards direct callers of a layer's forward.
    void require_input(const core::Tensor& x, const char* layer) const;

    // [x's passed columns | embedded] into a pooled tensor: x's passed columns and embedded's
    // count() * width() columns, each row by itself; recorded with both operands.
    core::Tensor* assemble(core::Graph& graph, core::Tensor* x, core::Tensor* embedded) const;

private:
    static void assemble_backward(const core::OpRecord& record);

    std::int32_t input_size_;
    std::int32_t width_;
    std::int32_t output_size_;
    std::vector<std::int32_t> columns_;
    std::vector<std::int32_t> passed_;
};

// std::invalid_argument, naming `kind` and `what`, unless `values` is rows x cols and finite.
void require_values(const char* kind, const core::Matrix& values, Eigen::Index rows,
                    Eigen::Index cols, const char* what);
// The parameter takes the values over, without gradient storage until a gradient is first needed
// (Tensor::make_gradient).
void adopt_values(core::Tensor& parameter, core::Matrix&& values);

}  // namespace quillmere::layers
