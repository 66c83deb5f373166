/*
 * Adds a checked weight decay to Adam and describes the resulting optimizer's settings and
 * factory. The moments, the step and the state handling are inherited; the decay reaches them
 * through prepare_step_with_decay.
 */
#include "optimizers/adamw.hpp"

#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace quillmere::core {

namespace {

float checked_decay(float weight_decay) {
    // 0 is allowed: the step's decay is then 0 and update runs Adam's loop without it.
    if (!(std::isfinite(weight_decay) && weight_decay >= 0.0f)) {
        std::ostringstream message;
        message << "AdamW weight_decay must be a finite number >= 0, got " << weight_decay << ".";
        throw std::invalid_argument(message.str());
    }
    return weight_decay;
}

}  // namespace

const Kind<Optimizer> AdamW::kind_info{
    "AdamW",
    {{"learning_rate", SettingType::Real},
     {"weight_decay", SettingType::Real, false, SettingValue{double{default_weight_decay}}},
     {"beta_1", SettingType::Real, false, SettingValue{double{default_beta1}}},
     {"beta_2", SettingType::Real, false, SettingValue{double{default_beta2}}},
     {"epsilon", SettingType::Real, false, SettingValue{double{default_epsilon}}}},
    {},
    {"m", "v"},
    false,
    [](Description&& d) -> std::shared_ptr<Optimizer> {
        // By position again: weight_decay comes second, ahead of the betas, in the list, in
        // settings() and in the constructor.
        return std::make_shared<AdamW>(d.real(0), d.real(1), d.real(2), d.real(3), d.real(4));
    }};

AdamW::AdamW(float learning_rate, float weight_decay, float beta1, float beta2, float epsilon)
    : Adam(learning_rate, beta1, beta2, epsilon), weight_decay_(checked_decay(weight_decay)) {}

}  // namespace quillmere::core
