#include "core/regularizers.hpp"

#include <memory>

namespace quillmere::core {

const Kind<Regularizer> L2Regularizer::kind_info{
    "L2Regularizer", {{"l2", SettingType::Real}}, {}, {}, false,
    [](Description&& d) -> std::shared_ptr<Regularizer> {
        return std::make_shared<L2Regularizer>(d.real(0));
    }};

float L2Regularizer::apply(const std::vector<Tensor*>& parameters) {
    float total = 0.0f;
    for (Tensor* tensor : parameters) {
        if (!tensor->requires_grad) continue;
        const float* w = tensor->value.data();
        float* g = tensor->grad.data();
        const Eigen::Index size = tensor->value.size();
        // One pass: the gradient grows and the sum of squares accumulates in storage order.
        float sum = 0.0f;
        for (Eigen::Index j = 0; j < size; ++j) {
            g[j] = w[j] * l2_ + g[j];
            sum = w[j] * w[j] + sum;
        }
        total = total + (l2_ * 0.5f) * sum;
    }
    return total;
}

}  // namespace quillmere::core
