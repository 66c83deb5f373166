#include "core/optimizers.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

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

// value, or std::invalid_argument "<what> must be <rule>, got <value>." unless ok.
float checked(float value, bool ok, const char* what, const char* rule) {
    if (!ok) {
        std::ostringstream message;
        message << what << " must be " << rule << ", got " << value << ".";
        throw std::invalid_argument(message.str());
    }
    return value;
}

float checked_fraction(float value, const char* what) {
    return checked(value, value >= 0.0f && value < 1.0f, what, "at least 0 and below 1");
}

// One zero matrix per parameter, of its shape; built aside so a failure changes nothing.
std::vector<Matrix> zeros_like(const std::vector<Tensor*>& parameters) {
    std::vector<Matrix> zeros;
    zeros.reserve(parameters.size());
    for (const Tensor* tensor : parameters) {
        zeros.push_back(Matrix::Zero(tensor->value.rows(), tensor->value.cols()));
    }
    return zeros;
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

SGD::SGD(float learning_rate, float momentum, bool nesterov)
    : Optimizer(learning_rate),
      momentum_(checked_fraction(momentum, "SGD momentum")),
      nesterov_(nesterov) {}

void SGD::step() {
    const float rate = learning_rate();
    if (momentum_ == 0.0f) {
        for (Tensor* tensor : params_) {
            if (!tensor->requires_grad) continue;
            tensor->value.array() -= rate * tensor->grad.array();
        }
        return;
    }
    const float mu = momentum_;
    for (std::size_t i = 0; i < params_.size(); ++i) {
        Tensor* tensor = params_[i];
        if (!tensor->requires_grad) continue;
        float* value = tensor->value.data();
        const float* grad = tensor->grad.data();
        float* velocity = velocities_[i].data();
        const Eigen::Index size = tensor->value.size();
        for (Eigen::Index j = 0; j < size; ++j) {
            const float step = rate * grad[j];
            velocity[j] = mu * velocity[j] - step;
            value[j] += nesterov_ ? mu * velocity[j] - step : velocity[j];
        }
    }
}

void SGD::reset_state(const std::vector<Tensor*>& parameters) {
    velocities_ = momentum_ > 0.0f ? zeros_like(parameters) : std::vector<Matrix>();
}

OptimizerState SGD::export_state() const { return {0, velocities_}; }

void SGD::adopt_state(OptimizerState&& state) { velocities_ = std::move(state.slots); }

Adam::Adam(float learning_rate, float beta1, float beta2, float epsilon)
    : Optimizer(learning_rate),
      beta1_(checked_fraction(beta1, "Adam beta_1")),
      beta2_(checked_fraction(beta2, "Adam beta_2")),
      epsilon_(checked(epsilon, std::isfinite(epsilon) && epsilon > 0.0f, "Adam epsilon",
                       "a finite number above 0")) {}

void Adam::reset_state(const std::vector<Tensor*>& parameters) {
    // Build the new state aside first, so a failed allocation leaves the optimizer as it was.
    std::vector<Matrix> first = zeros_like(parameters);
    std::vector<Matrix> second = zeros_like(parameters);
    first_moments_ = std::move(first);
    second_moments_ = std::move(second);
    step_count_ = 0;
}

void Adam::step() { step_with_decay(0.0f); }

void Adam::step_with_decay(float decay) {
    ++step_count_;
    if (params_.empty()) return;
    // The bias corrections once per step, in double, then rounded to float32.
    const double t = static_cast<double>(step_count_);
    const float beta1 = beta1_, beta2 = beta2_, epsilon = epsilon_;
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
        if (decay != 0.0f) {
            for (Eigen::Index j = 0; j < size; ++j) value[j] = value[j] - decay * value[j];
        }
        for (Eigen::Index j = 0; j < size; ++j) {
            const float g = grad[j];
            m[j] = one_minus_beta1 * g + beta1 * m[j];
            v[j] = (g * g) * one_minus_beta2 + beta2 * v[j];
            value[j] = value[j] - ((m[j] / c1) * rate) / (std::sqrt(v[j] / c2) + epsilon);
        }
    }
}

void Optimizer::check_state(const std::vector<Tensor*>& parameters,
                            const OptimizerState& state) const {
    const auto per_parameter = static_cast<std::size_t>(slots_per_parameter());
    if (state.step_count < 0 || state.step_count > max_step_count ||
        (per_parameter == 0 && state.step_count != 0)) {
        throw std::invalid_argument("This optimizer's state cannot have a step count of " +
                                    std::to_string(state.step_count) + ".");
    }
    if (state.slots.size() != per_parameter * parameters.size()) {
        throw std::invalid_argument("The optimizer state holds " +
                                    std::to_string(state.slots.size()) + " arrays; " +
                                    std::to_string(per_parameter * parameters.size()) +
                                    " are needed for " + std::to_string(parameters.size()) +
                                    " parameters.");
    }
    for (std::size_t k = 0; k < state.slots.size(); ++k) {
        const Matrix& value = parameters[k / per_parameter]->value;
        if (state.slots[k].rows() != value.rows() || state.slots[k].cols() != value.cols()) {
            throw std::invalid_argument("Optimizer state array " + std::to_string(k) +
                                        " does not have the shape of its parameter.");
        }
    }
}

void Optimizer::import_state(OptimizerState state) {
    check_state(params_, state);
    adopt_state(std::move(state));
}

OptimizerState Adam::export_state() const {
    OptimizerState state;
    state.step_count = step_count_;
    state.slots.reserve(2 * first_moments_.size());
    for (std::size_t i = 0; i < first_moments_.size(); ++i) {
        state.slots.push_back(first_moments_[i]);
        state.slots.push_back(second_moments_[i]);
    }
    return state;
}

void Adam::adopt_state(OptimizerState&& state) {
    const std::size_t count = state.slots.size() / 2;
    std::vector<Matrix> first(count);
    std::vector<Matrix> second(count);
    for (std::size_t i = 0; i < count; ++i) {
        first[i] = std::move(state.slots[2 * i]);
        second[i] = std::move(state.slots[2 * i + 1]);
    }
    first_moments_ = std::move(first);
    second_moments_ = std::move(second);
    step_count_ = state.step_count;
}

}  // namespace quillmere::core
