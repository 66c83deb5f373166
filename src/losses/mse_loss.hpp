#pragma once
// MSELoss: sum of squared errors over each row's outputs, averaged over the rows (samples): with
// K outputs this is K times the element-wise mean.

#include "core/loss.hpp"

namespace quillmere::core {

class MSELoss : public ElementwiseLoss<MSELoss> {
public:
    static const Kind<Loss> kind_info;
    float term(float p, float t) const {
        const float diff = p - t;
        return diff * diff;
    }
    float derivative(float p, float t) const { return (p - t) * 2.0f; }
};
extern template class ElementwiseLoss<MSELoss>;

}  // namespace quillmere::core
