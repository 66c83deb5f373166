#pragma once
// DenseLayer: x·W + b for a batch x with one sample per row. W is input_size x output_size (row r
// holds the weights from input feature r), b is one row. Both are owned here and always require a
// gradient, whose storage is made when a gradient is first needed (a model that is built, loaded
// or used to predict holds the values alone). W is drawn Glorot-uniform at construction (from
// the shared generator, or from one of the layer's own when a seed is given); b starts at zero.
// Values can be replaced (set_weights, set_bias) except while a fit or predict call uses the layer,
// and read for saving except while a fit on another thread trains it.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/layer.hpp"

namespace quillmere::layers {

class DenseLayer : public core::Layer {
public:
    using Values = Eigen::Ref<const core::Matrix>;

    // Negative sizes throw std::invalid_argument naming the argument.
    DenseLayer(std::int32_t input_size, std::int32_t output_size,
               std::optional<std::uint32_t> seed = std::nullopt);
    // Takes the given values and draws nothing; std::invalid_argument unless bias is one row of
    // weights' width and both sizes fit the graph's 32-bit counts.
    DenseLayer(const Values& weights, const Values& bias);
    DenseLayer(core::Matrix&& weights, core::Matrix&& bias);

    core::Tensor* forward(core::Graph& graph, core::Tensor* x) override;
    bool rows_apart() const override { return true; }
    // weights, then bias; the same two pointers on every call.
    std::vector<core::Tensor*> parameters() override;
    // Requires input_size() columns and gives output_size().
    Eigen::Index output_width(Eigen::Index width, core::WidthWalk& walk) const override;

    core::Matrix get_weights() const { return weights_.value; }
    core::Matrix get_bias() const { return bias_.value; }
    Eigen::Index input_size() const { return weights_.value.rows(); }
    Eigen::Index output_size() const { return weights_.value.cols(); }

    // Copy new values in. A shape other than the current one throws std::invalid_argument naming
    // both; std::runtime_error while a fit or predict call uses the layer. Either leaves it as it was.
    void set_weights(const Values& weights);
    void set_bias(const Values& bias);

    // Copies of (weights, bias) for saving; std::runtime_error while a fit on another thread trains
    // the layer.
    std::pair<core::Matrix, core::Matrix> saved_values() const;

    // Settings input_size, output_size (implied by the tensors); tensors weights, bias.
    static const core::Kind<core::Layer> kind_info;
    const core::Kind<core::Layer>& kind() const override { return kind_info; }
    std::vector<core::SettingValue> settings() const override;
    std::vector<core::Matrix> tensors() const override;

private:
    void replace(core::Tensor& tensor, const Values& values, const char* method);

    core::Tensor weights_;
    core::Tensor bias_;
};

}  // namespace quillmere::layers
