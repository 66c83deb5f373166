/*
 * Computes an L2 penalty over a list of tensors together with the gradient it adds. gradient_terms
 * reads the values once and yields the penalty plus one term per tensor, leaving gradients
 * untouched. apply starts from those terms and adds the scaled values to the gradients of the
 * active tensors.
 */
#include "regularizers/l2_regularizer.hpp"

#include <memory>

namespace quillmere::core {

const Kind<Regularizer> L2Regularizer::kind_info{
    "L2Regularizer",
    {{"l2", SettingType::Real},
     {"biases", SettingType::Flag, false, SettingValue{true}},
     {"per_sample", SettingType::Flag, false, SettingValue{false}}},
    {},
    {},
    false,
    [](Description&& d) -> std::shared_ptr<Regularizer> {
        return std::make_shared<L2Regularizer>(d.real(0), d.flag(1), d.flag(2));
    }};

bool L2Regularizer::gradient_terms(const std::vector<Tensor*>& parameters, std::int32_t batch_rows,
                                   std::vector<GradientTerm>& terms, float& penalty) {
    // With per_sample, l2 = 0.1 and 50 rows give 0.002; batch_rows must then not be zero.
    const float l2 = per_sample_ ? l2_ / static_cast<float>(batch_rows) : l2_;
    terms.resize(parameters.size());
    float total = 0.0f;
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        const Tensor* tensor = parameters[i];
        // Skipped tensors get a term too, so terms[i] always belongs to parameters[i].
        terms[i] = {tensor->requires_grad && (biases_ || tensor->is_weight), l2};
        if (!terms[i].active) continue;
        const float* w = tensor->value.data();
        const Eigen::Index size = tensor->value.size();
        // The sum of squares accumulates in storage order.
        float sum = 0.0f;
        for (Eigen::Index j = 0; j < size; ++j) sum = w[j] * w[j] + sum;
        // The half cancels the 2 from differentiating w²: l2 = 0.1 and values {3, 4} add 1.25 here
        // and 0.3 and 0.4 to the gradients.
        total = total + (l2 * 0.5f) * sum;
    }
    penalty = total;
    return true;
}

float L2Regularizer::apply(const std::vector<Tensor*>& parameters, std::int32_t batch_rows) {
    std::vector<GradientTerm> terms;
    float penalty = 0.0f;
    gradient_terms(parameters, batch_rows, terms, penalty);
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (!terms[i].active) continue;
        // Pending where no step has reached it since the last update.
        parameters[i]->make_gradient();
        parameters[i]->settle_gradient();
        const float* w = parameters[i]->value.data();
        float* g = parameters[i]->grad.data();
        const Eigen::Index size = parameters[i]->value.size();
        for (Eigen::Index j = 0; j < size; ++j) g[j] = w[j] * terms[i].scale + g[j];
    }
    return penalty;
}

}  // namespace quillmere::core
