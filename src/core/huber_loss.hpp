#pragma once
// HuberLoss: squared error near the target, absolute error beyond delta, for regression with
// outliers. Each element with d = prediction - target contributes
//     0.5·d²                 when |d| <= delta
//     delta·(|d| - 0.5·delta) otherwise
// a row's term is the sum over its outputs, averaged over the rows (weighted: see
// core/losses.hpp). Gradient by the prediction: d clipped to [-delta, delta], scaled like the loss.

#include "core/losses.hpp"

namespace quillmere::core {

class HuberLoss : public Loss {
public:
    // std::invalid_argument unless delta is a finite number above 0.
    explicit HuberLoss(float delta);

    float compute(Tensor& prediction, const Matrix& target,
                  const float* weights = nullptr) override;
    float accumulate(const Matrix& prediction, const Eigen::Ref<const Matrix>& target, float sum,
                     const float* weights = nullptr) const override;
    float finish(float sum, float total_weight) const override;

    float delta() const { return delta_; }

private:
    float add_rows(const Matrix& prediction, const Eigen::Ref<const Matrix>& target, float sum,
                   RowWeights w) const;

    float delta_;
};

}  // namespace quillmere::core
