/*
 * Implements gradient descent with optional momentum, plain or Nesterov. Whether momentum is 0
 * decides both the loop update runs and whether velocities_ holds anything, so reset_state and
 * update must agree on that test. update works on one element range of one parameter, at the rate
 * stored when the step was prepared.
 */
#include "optimizers/sgd.hpp"

#include <memory>
#include <utility>

namespace quillmere::core {

SGD::SGD(float learning_rate, float momentum, bool nesterov)
    : Optimizer(learning_rate),
      momentum_(checked_fraction(momentum, "SGD momentum")),
      nesterov_(nesterov) {}

// SGD's velocities exist with momentum only (see SGD::slots_per_parameter).
const Kind<Optimizer> SGD::kind_info{"SGD",
                                     {{"learning_rate", SettingType::Real},
                                      {"momentum", SettingType::Real, false, SettingValue{0.0}},
                                      {"nesterov", SettingType::Flag, false, SettingValue{false}}},
                                     {},
                                     {"velocity"},
                                     false,
                                     [](Description&& d) -> std::shared_ptr<Optimizer> {
                                         return std::make_shared<SGD>(d.real(0), d.real(1),
                                                                      d.flag(2));
                                     }};

void SGD::update(std::size_t i, Eigen::Index begin, Eigen::Index end, const GradientTerm& term,
                 const float* gradient) {
    float* __restrict value = params_[i]->value.data() + begin;
    const float* __restrict grad = gradient;
    const Eigen::Index count = end - begin;
    const float rate = rate_;
    // This branch must return before velocities_ is indexed, since reset_state leaves that list
    // empty without momentum.
    if (momentum_ == 0.0f) {
        with_gradient(term, [&](auto read) {
            for (Eigen::Index k = 0; k < count; ++k) {
                const float g = read(value, grad, k);
                value[k] = value[k] - rate * g;
            }
        });
        return;
    }
    const float mu = momentum_;
    float* __restrict velocity = velocities_[i].data() + begin;
    const auto kernel = [&](auto read, auto nesterov) {
        for (Eigen::Index k = 0; k < count; ++k) {
            const float g = read(value, grad, k);
            const float step = rate * g;
            // The new velocity is stored first because both forms below use it. With mu = 0.9, a
            // velocity of 0 and a step of 0.1 it becomes -0.1; the value then moves by -0.1, or
            // with nesterov by 0.9 · -0.1 - 0.1 = -0.19.
            velocity[k] = mu * velocity[k] - step;
            if constexpr (decltype(nesterov)::value) {
                value[k] = value[k] + (mu * velocity[k] - step);
            } else {
                value[k] = value[k] + velocity[k];
            }
        }
    };
    with_gradient(term, [&](auto read) {
        if (nesterov_) {
            kernel(read, std::true_type{});
        } else {
            kernel(read, std::false_type{});
        }
    });
}

void SGD::reset_state(const std::vector<Tensor*>& parameters) {
    // The constructor keeps momentum within [0, 1), so above 0 here is the exact opposite of
    // update's test for 0.
    velocities_ = momentum_ > 0.0f ? zeros_like(parameters) : std::vector<Matrix>();
}

// The step count is given as 0 because no SGD step depends on it; adopt_state ignores it likewise.
OptimizerState SGD::export_slots() const { return {0, velocities_}; }

void SGD::adopt_state(OptimizerState&& state) { velocities_ = std::move(state.slots); }

}  // namespace quillmere::core
