#include "core/optimizers.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace quillmere::core {

namespace {

float checked_rate(float learning_rate) {
    if (!std::isfinite(learning_rate) || learning_rate < 0.0f) {
        std::ostringstream message;
        message << "learning_rate must be a finite number >= 0, got " << learning_rate << ".";
        throw std::invalid_argument(message.str());
    }
    return learning_rate;
}

}  // namespace

Optimizer::Optimizer(float learning_rate) : learning_rate_(checked_rate(learning_rate)) {}

void Optimizer::set_learning_rate(float learning_rate) {
    learning_rate_.store(checked_rate(learning_rate), std::memory_order_relaxed);
}

void Optimizer::set_parameters(const std::vector<Tensor*>& parameters) {
    // State first: if it cannot be built, the optimizer keeps its list and state.
    reset_state(parameters);
    params_ = parameters;
}

void Optimizer::reset_state(const std::vector<Tensor*>&) {}

void SGD::step() {
    const float rate = learning_rate();
    for (Tensor* tensor : params_) {
        if (!tensor->requires_grad) continue;
        tensor->value.array() -= rate * tensor->grad.array();
    }
}

void Adam::reset_state(const std::vector<Tensor*>& parameters) {
    // Build the new state aside first, so a failed allocation leaves the optimizer as it was.
    std::vector<Matrix> first;
    std::vector<Matrix> second;
    first.reserve(parameters.size());
    second.reserve(parameters.size());
    for (Tensor* tensor : parameters) {
        first.push_back(Matrix::Zero(tensor->value.rows(), tensor->value.cols()));
        second.push_back(Matrix::Zero(tensor->value.rows(), tensor->value.cols()));
    }
    first_moments_ = std::move(first);
    second_moments_ = std::move(second);
    step_count_ = 0;
}

void Adam::step() {
    ++step_count_;
    if (params_.empty()) return;
    // The bias corrections once per step, in double, then rounded to float32.
    const double t = static_cast<double>(step_count_);
    const float c2 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta2), t));
    const float c1 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta1), t));
    const float one_minus_beta1 = 1.0f - beta1;
    const float one_minus_beta2 = 1.0f - beta2;
    const float rate = learning_rate();
    for (std::size_t i = 0; i < params_.size(); ++i) {
        Tensor* tensor = params_[i];
        if (!tensor->requires_grad) continue;
        float* value = tensor->value.data();
        const float* grad = tensor->grad.data();
        float* m = first_moments_[i].data();
        float* v = second_moments_[i].data();
        const Eigen::Index size = tensor->value.size();
        for (Eigen::Index j = 0; j < size; ++j) {
            const float g = grad[j];
            m[j] = one_minus_beta1 * g + beta1 * m[j];
            v[j] = (g * g) * one_minus_beta2 + beta2 * v[j];
            value[j] = value[j] - ((m[j] / c1) * rate) / (std::sqrt(v[j] / c2) + epsilon);
        }
    }
}

}  // namespace quillmere::core
