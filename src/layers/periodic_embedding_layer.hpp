#pragma once
// PeriodicEmbeddingLayer: each listed column x (a number) becomes, with its feature's k trained
// frequencies c_1 .. c_k,
//     v_j = (2π · c_j) · x,   p = [cos v_1 .. cos v_k, sin v_1 .. sin v_k]
// then a trained linear map (2k -> width) and max(., 0): the "PLR" form, a map per feature --
// or, `lite`, one map that every feature shares. The other columns pass through (see
// ColumnSplit). The frequencies start normal with mean 0 and deviation sigma (see
// normal_float), the maps as nn.Linear draws a 2k -> width map.

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "core/layer.hpp"
#include "layers/column_split.hpp"
#include "layers/feature_linear.hpp"

namespace quillmere::layers {

// A standard normal draw from two outputs of the generator (Box-Muller, in double):
// u = ((w1 >> 8) + 1) · 2^-24 and t = (w2 >> 8) · 2^-24, giving sqrt(-2 ln u) · cos(2π t).
double normal_double(std::mt19937& generator);

class PeriodicEmbeddingLayer : public core::Layer {
public:
    static constexpr float default_sigma = 0.01f;

    // std::invalid_argument for the column split's checks, n_frequencies below 1 or a sigma
    // that is not a finite number >= 0.
    PeriodicEmbeddingLayer(std::int64_t input_size, const core::IntegerList& columns,
                           std::int64_t n_frequencies, std::int64_t width, float sigma, bool lite,
                           std::optional<std::uint32_t> seed = std::nullopt);
    // Takes the given values and draws nothing; also std::invalid_argument for non-finite values.
    PeriodicEmbeddingLayer(std::int64_t input_size, const core::IntegerList& columns, float sigma,
                           bool lite, core::Matrix frequencies, core::Matrix weights,
                           core::Matrix bias);

    core::Tensor* forward(core::Graph& graph, core::Tensor* x) override;
    bool rows_apart() const override { return true; }
    Eigen::Index copied_from(Eigen::Index column) const override {
        return split_.copied_from(column);
    }
    // frequencies, weights, bias.
    std::vector<core::Tensor*> parameters() override { return {&frequencies_, &weights_, &bias_}; }
    Eigen::Index output_width(Eigen::Index width, core::WidthWalk& walk) const override;

    const ColumnSplit& split() const { return split_; }
    Eigen::Index n_frequencies() const { return frequencies_.value.cols(); }
    float sigma() const { return sigma_; }
    bool lite() const { return lite_; }
    // Copies of (frequencies, weights, bias); std::runtime_error while a fit on another thread
    // trains them.
    std::vector<core::Matrix> tensors() const override;

    // Settings input_size, columns, n_frequencies, width (both implied), sigma, lite; tensors
    // frequencies (len(columns) x k), weights (2k x width per feature, stacked; lite: one), bias.
    static const core::Kind<core::Layer> kind_info;
    const core::Kind<core::Layer>& kind() const override { return kind_info; }
    std::vector<core::SettingValue> settings() const override;

    static void periodic_backward(const core::OpRecord& record);

private:
    void prepare(std::int64_t n_frequencies);
    core::Tensor* periodic(core::Graph& graph, core::Tensor* x);

    ColumnSplit split_;
    float sigma_;
    bool lite_;
    FeatureBlocks blocks_;
    core::Tensor frequencies_;
    core::Tensor weights_;
    core::Tensor bias_;
};

}  // namespace quillmere::layers
