#pragma once
// BatchNormLayer: per-feature normalisation with a learned scale and shift, for `size` features.
//
// While a fit trains, each batch is normalised by its own statistics,
//     y = (x - mean) / sqrt(var + epsilon) · scale + shift    (mean, var: the batch's, biased)
// and the running statistics move towards them:
//     running_mean = (1 - momentum) · running_mean + momentum · mean
//     running_var  = (1 - momentum) · running_var  + momentum · var · n / (n - 1)
// In predict and the validation loss the running statistics take the batch's place. A batch of
// one row normalises to 0 (its output is the shift, and no gradient reaches x); it moves the
// running mean but leaves the running variance alone, since one row holds no spread.
// scale (starting at 1) and shift (at 0) are trained parameters, each one row; the running mean
// (0) and variance (1) are state. A layer used twice in one model updates its statistics twice.

#include <cstdint>
#include <vector>

#include "core/layer.hpp"

namespace quillmere::layers {

class BatchNormLayer : public core::Layer {
public:
    static constexpr float default_momentum = 0.1f;
    static constexpr float default_epsilon = 1e-5f;

    // std::invalid_argument for a negative size, a momentum outside [0, 1] or an epsilon that is
    // not a finite number above 0.
    BatchNormLayer(std::int32_t size, float momentum, float epsilon);
    // Takes the given values (each one row of the same width): the settings' checks, and
    // std::invalid_argument for a negative running variance. NaN and infinite values are taken
    // (a diverged fit leaves them, and a saved model must load again).
    BatchNormLayer(float momentum, float epsilon, core::Matrix scale, core::Matrix shift,
                   core::Matrix running_mean, core::Matrix running_var);

    core::Tensor* forward(core::Graph& graph, core::Tensor* x) override;
    // scale, then shift.
    std::vector<core::Tensor*> parameters() override;
    // Requires size() columns and gives as many.
    Eigen::Index output_width(Eigen::Index width, core::WidthWalk& walk) const override;

    Eigen::Index size() const { return scale_.value.cols(); }
    float momentum() const { return momentum_; }
    float epsilon() const { return epsilon_; }
    const core::Matrix& scale() const { return scale_.value; }
    const core::Matrix& shift() const { return shift_.value; }
    const core::Matrix& running_mean() const { return running_mean_; }
    const core::Matrix& running_var() const { return running_var_; }

    // Settings size (implied by the tensors), momentum, epsilon; tensors scale, shift,
    // running_mean, running_var. std::runtime_error while a fit on another thread trains it.
    static const core::Kind<core::Layer> kind_info;
    const core::Kind<core::Layer>& kind() const override { return kind_info; }
    std::vector<core::SettingValue> settings() const override;
    std::vector<core::Matrix> tensors() const override;

    // The training steps' backward functions: x̂ from x (operand: 1 / sqrt(var + epsilon)), and
    // x̂ · scale (operand: scale).
    static void normalize_backward(const core::OpRecord& record);
    static void scale_backward(const core::OpRecord& record);

private:
    core::Tensor* train_forward(core::Graph& graph, core::Tensor* x);

    core::Tensor scale_;
    core::Tensor shift_;
    core::Matrix running_mean_;
    core::Matrix running_var_;
    float momentum_;
    float epsilon_;
};

}  // namespace quillmere::layers
