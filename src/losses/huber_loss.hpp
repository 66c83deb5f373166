#pragma once
// HuberLoss: squared error near the target, absolute error beyond delta, for regression with
// outliers. Each element with d = prediction - target contributes
//     0.5·d²                 when |d| <= delta
//     delta·(|d| - 0.5·delta) otherwise
// a row's term is the sum over its outputs, averaged over the rows (weighted: see
// core/loss.hpp). Gradient by the prediction: d clipped to [-delta, delta], scaled like the loss.

#include "core/loss.hpp"

namespace quillmere::core {

class HuberLoss : public ElementwiseLoss<HuberLoss> {
public:
    // std::invalid_argument unless delta is a finite number above 0.
    explicit HuberLoss(float delta);

    float term(float p, float t) const;
    float derivative(float p, float t) const;

    float delta() const { return delta_; }

    static const Kind<Loss> kind_info;
    std::vector<SettingValue> settings() const override { return {double{delta_}}; }

private:
    float delta_;
};
extern template class ElementwiseLoss<HuberLoss>;

}  // namespace quillmere::core
