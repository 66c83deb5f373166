#include "core/adamw.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace quillmere::core {

namespace {

float checked_decay(float weight_decay) {
    if (!(std::isfinite(weight_decay) && weight_decay >= 0.0f)) {
        std::ostringstream message;
        message << "AdamW weight_decay must be a finite number >= 0, got " << weight_decay << ".";
        throw std::invalid_argument(message.str());
    }
    return weight_decay;
}

}  // namespace

AdamW::AdamW(float learning_rate, float weight_decay, float beta1, float beta2, float epsilon)
    : Adam(learning_rate, beta1, beta2, epsilon), weight_decay_(checked_decay(weight_decay)) {}

void AdamW::step() { step_with_decay(learning_rate() * weight_decay_); }

}  // namespace quillmere::core
