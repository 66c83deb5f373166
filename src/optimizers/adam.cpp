/*
 * Carries out Adam's step and keeps its state. For a step, prepare_step_with_decay advances the
 * step count and fixes the constants in current_; update then reads them while it works on one
 * element range of one parameter. The two moment lists are indexed like params_ and belong with
 * step_count_, so reset_state, export_slots and adopt_state handle all three together.
 */
#include "optimizers/adam.hpp"

#include <cmath>
#include <memory>
#include <utility>

namespace quillmere::core {

// The factory reads the settings by position, so this list, settings() and the constructor's
// parameters must keep the same order.
const Kind<Optimizer> Adam::kind_info{
    "Adam",
    {{"learning_rate", SettingType::Real},
     {"beta_1", SettingType::Real, false, SettingValue{double{Adam::default_beta1}}},
     {"beta_2", SettingType::Real, false, SettingValue{double{Adam::default_beta2}}},
     {"epsilon", SettingType::Real, false, SettingValue{double{Adam::default_epsilon}}}},
    {},
    {"m", "v"},
    false,
    [](Description&& d) -> std::shared_ptr<Optimizer> {
        return std::make_shared<Adam>(d.real(0), d.real(1), d.real(2), d.real(3));
    }};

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
    // The bias corrections assume moments that started at 0 and have taken step_count_ steps, so
    // the count restarts with them.
    step_count_ = 0;
}

void Adam::prepare_step_with_decay(float rate, float decay) {
    // Counted before the corrections are computed, so the first step has t = 1; at t = 0 both
    // would be 1 - 1 = 0 and update would divide by them. At max_step_count the count stays put
    // instead of overflowing.
    if (step_count_ < max_step_count) ++step_count_;
    // The bias corrections once per step, in double, then rounded to float32.
    const double t = static_cast<double>(step_count_);
    // With the default betas the first step has c1 = 0.1 and c2 = 0.001. From zero moments, m =
    // 0.1·g and v = 0.001·g², so the corrected values are g and g², and the value moves by about
    // the learning rate whatever the size of g.
    current_.c2 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta2_), t));
    current_.c1 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta1_), t));
    current_.rate = rate;
    current_.decay = decay;
}

void Adam::update(std::size_t i, Eigen::Index begin, Eigen::Index end, const GradientTerm& term,
                  const float* gradient) {
    float* __restrict value = params_[i]->value.data() + begin;
    // The gradient pointer already refers to element begin, so unlike the value and the moments it
    // gets no offset.
    const float* __restrict grad = gradient;
    float* __restrict m = first_moments_[i].data() + begin;
    float* __restrict v = second_moments_[i].data() + begin;
    const Eigen::Index count = end - begin;
    const float beta1 = beta1_, beta2 = beta2_, epsilon = epsilon_;
    const float one_minus_beta1 = 1.0f - beta1;
    const float one_minus_beta2 = 1.0f - beta2;
    const float c1 = current_.c1, c2 = current_.c2, rate = current_.rate, decay = current_.decay;
    const auto kernel = [&](auto read, auto decays) {
        for (Eigen::Index k = 0; k < count; ++k) {
            const float g = read(value, grad, k);
            float w = value[k];
            // The gradient is read before the decay, so a term that depends on the value sees the
            // one from before this step.
            if constexpr (decltype(decays)::value) w = w - decay * w;
            m[k] = one_minus_beta1 * g + beta1 * m[k];
            v[k] = (g * g) * one_minus_beta2 + beta2 * v[k];
            value[k] = w - ((m[k] / c1) * rate) / (std::sqrt(v[k] / c2) + epsilon);
        }
    };
    with_gradient(term, [&](auto read) {
        // Chosen once per range, outside the loop: the kernel is compiled separately for each case
        // and tests nothing per element.
        if (decay != 0.0f) {
            kernel(read, std::true_type{});
        } else {
            kernel(read, std::false_type{});
        }
    });
}

OptimizerState Adam::export_slots() const {
    OptimizerState state;
    state.step_count = step_count_;
    state.slots.reserve(2 * first_moments_.size());
    for (std::size_t i = 0; i < first_moments_.size(); ++i) {
        // Copies, interleaved as m0, v0, m1, v1, ...; adopt_state splits them by the same even and
        // odd positions.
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
