#pragma once
// PiecewiseLinearEncodingLayer: each listed column x (a number) becomes its position across the
// bins of that feature, T bins with edges b_0 < b_1 < ... < b_T fixed from training data,
//     e_t = clamp((x - b_{t-1}) / (b_t - b_{t-1}), lower_t, upper_t),   t = 1 .. T,
// lower_t = 0 except the first bin's (-inf: open to the left), upper_t = 1 except the last bin's
// (+inf: open to the right); then a trained per-feature linear map (T -> width, W_f and b_f) and,
// unless relu is off, max(., 0). The other columns pass through (see ColumnSplit). Features may
// have different bin counts (`bin_counts`, T per feature). The edges are state (tensor
// "bin_edges": feature after feature, each feature's T + 1 edges, in one row), saved with the
// layer and never trained; the maps are parameters ("weights": the features' W_f stacked, one row
// per bin; "bias": the b_f side by side), drawn as nn.Linear draws a T -> width map.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/layer.hpp"
#include "layers/column_split.hpp"
#include "layers/feature_linear.hpp"

namespace quillmere::layers {

class PiecewiseLinearEncodingLayer : public core::Layer {
public:
    // `bin_edges` holds each listed column's edges, bin_counts[f] + 1 of them, one feature after
    // another, in one row. std::invalid_argument for the column split's checks, a bin count
    // below 1 or a list of another length than the columns', and edges that are not finite and
    // strictly increasing within each feature, or a bin whose width is outside float32's normal
    // range.
    PiecewiseLinearEncodingLayer(std::int64_t input_size, const core::IntegerList& columns,
                                 const core::IntegerList& bin_counts, core::Matrix bin_edges,
                                 std::int64_t width, bool relu,
                                 std::optional<std::uint32_t> seed = std::nullopt);
    // Takes the given maps too, and draws nothing; also std::invalid_argument for non-finite
    // values or shapes that do not fit.
    PiecewiseLinearEncodingLayer(std::int64_t input_size, const core::IntegerList& columns,
                                 const core::IntegerList& bin_counts, bool relu,
                                 core::Matrix bin_edges, core::Matrix weights, core::Matrix bias);

    // Each column's edges from the quantiles of X's values in it: the n_bins + 1 quantiles at
    // 0, 1/n_bins, ..., 1 (linear interpolation between order statistics, in double), rounded to
    // float32, duplicates (edges less than float32's smallest normal number apart) collapsed, so a
    // feature has at most n_bins bins, but for a bin wider than float32's largest number, split at
    // its middle; a column of one value v gets the one bin [v, v + max(1, |v|)] (or
    // [v - max(1, |v|), v] where v + max(1, |v|) overflows). std::invalid_argument for a
    // non-finite value, a column outside X, no rows or n_bins outside 1 .. 2^31 - 1.
    static std::vector<std::vector<float>> quantile_bin_edges(const core::MatrixView& X,
                                                              const core::IntegerList& columns,
                                                              std::int64_t n_bins);

    core::Tensor* forward(core::Graph& graph, core::Tensor* x) override;
    bool rows_apart() const override { return true; }
    Eigen::Index copied_from(Eigen::Index column) const override {
        return split_.copied_from(column);
    }
    // weights, then bias (the edges are not trained).
    std::vector<core::Tensor*> parameters() override { return {&weights_, &bias_}; }
    Eigen::Index output_width(Eigen::Index width, core::WidthWalk& walk) const override;

    const ColumnSplit& split() const { return split_; }
    const core::IntegerList& bin_counts() const { return bin_counts_; }
    const core::Matrix& bin_edges() const { return edges_; }
    bool relu() const { return relu_; }
    // Copies of (weights, bias); std::runtime_error while a fit on another thread trains them.
    std::vector<core::Matrix> tensors() const override;

    // Settings input_size, columns, bin_counts, width (implied by weights), relu; tensors
    // bin_edges, weights, bias.
    static const core::Kind<core::Layer> kind_info;
    const core::Kind<core::Layer>& kind() const override { return kind_info; }
    std::vector<core::SettingValue> settings() const override;

    static void encode_backward(const core::OpRecord& record);

private:
    void prepare_bins();
    core::Tensor* encode(core::Graph& graph, core::Tensor* x) const;

    ColumnSplit split_;
    core::IntegerList bin_counts_;
    core::Matrix edges_;
    bool relu_;
    FeatureBlocks blocks_;
    // Per bin: its left edge, its width b_t - b_{t-1}, and its clamp's bounds.
    std::vector<float> left_, span_, lower_, upper_;
    core::Tensor weights_;
    core::Tensor bias_;
};

}  // namespace quillmere::layers
