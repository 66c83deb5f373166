#include "core/regularizers.hpp"

namespace quillmere::core {

float L2Regularizer::apply(const std::vector<Tensor*>& parameters, std::int32_t batch_rows) {
    const float l2 = per_sample_ ? l2_ / static_cast<float>(batch_rows) : l2_;
    float total = 0.0f;
    for (Tensor* tensor : parameters) {
        if (!tensor->requires_grad || (!biases_ && !tensor->is_weight)) continue;
        const float* w = tensor->value.data();
        float* g = tensor->grad.data();
        const Eigen::Index size = tensor->value.size();
        // One pass: the gradient grows and the sum of squares accumulates in storage order.
        float sum = 0.0f;
        for (Eigen::Index j = 0; j < size; ++j) {
            g[j] = w[j] * l2 + g[j];
            sum = w[j] * w[j] + sum;
        }
        total = total + (l2 * 0.5f) * sum;
    }
    return total;
}

}  // namespace quillmere::core
