#pragma once
// LayerNormLayer: per-row normalisation over the row's `size` features, with a trained scale and
// shift per feature:
//     y = (x - mean) / sqrt(var + epsilon) · scale + shift    (mean, var: the row's, biased)
// the same in training and inference (no running statistics), so each row is computed from its
// own values alone and a batch's rows may train apart. scale starts at 1 and shift at 0 (PyTorch's
// LayerNorm over the last dimension, elementwise_affine=True).

#include <cstdint>
#include <vector>

#include "core/layer.hpp"

namespace quillmere::layers {

class LayerNormLayer : public core::Layer {
public:
    static constexpr float default_epsilon = 1e-5f;

    // std::invalid_argument for a negative size or an epsilon that is not a finite number above 0.
    LayerNormLayer(std::int32_t size, float epsilon);
    // Takes the given scale and shift (each one row of the same width) and the settings' checks.
    LayerNormLayer(float epsilon, core::Matrix scale, core::Matrix shift);

    core::Tensor* forward(core::Graph& graph, core::Tensor* x) override;
    // scale, then shift.
    std::vector<core::Tensor*> parameters() override { return {&scale_, &shift_}; }
    // Requires size() columns and gives as many.
    Eigen::Index output_width(Eigen::Index width, core::WidthWalk& walk) const override;
    bool rows_apart() const override { return true; }

    Eigen::Index size() const { return scale_.value.cols(); }
    float epsilon() const { return epsilon_; }
    const core::Matrix& scale() const { return scale_.value; }
    const core::Matrix& shift() const { return shift_.value; }

    // Settings size (implied by the tensors), epsilon; tensors scale, shift. std::runtime_error
    // while a fit on another thread trains it.
    static const core::Kind<core::Layer> kind_info;
    const core::Kind<core::Layer>& kind() const override { return kind_info; }
    std::vector<core::SettingValue> settings() const override;
    std::vector<core::Matrix> tensors() const override;

    // The backward steps: x̂ from x (operand: each row's 1 / sqrt(var + epsilon), one column),
    // and x̂ · scale (operand: scale).
    static void normalize_backward(const core::OpRecord& record);
    static void scale_backward(const core::OpRecord& record);

private:
    core::Tensor scale_;
    core::Tensor shift_;
    float epsilon_;
};

}  // namespace quillmere::layers
