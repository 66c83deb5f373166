/*
 * Provides the Huber loss per element and its gradient, both switching from quadratic to linear at
 * the same delta. The constructor validates delta before storing it, and the other methods rely on
 * that.
 */
#include "losses/huber_loss.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace quillmere::core {

namespace {

float checked_delta(float delta) {
    if (!(std::isfinite(delta) && delta > 0.0f)) {
        std::ostringstream message;
        message << "HuberLoss delta must be a finite number above 0, got " << delta << ".";
        throw std::invalid_argument(message.str());
    }
    return delta;
}

}  // namespace

const Kind<Loss> HuberLoss::kind_info{"HuberLoss",
                                      {{"delta", SettingType::Real}},
                                      {},
                                      {},
                                      false,
                                      [](Description&& d) -> std::shared_ptr<Loss> {
                                          return std::make_shared<HuberLoss>(d.real(0));
                                      }};

HuberLoss::HuberLoss(float delta) : delta_(checked_delta(delta)) {}

float HuberLoss::term(float p, float t) const {
    const float d = std::fabs(p - t);
    // The branches meet at d = delta_, both giving 0.5·delta_²; with delta_ = 1, d = 3 costs 1·(3
    // - 0.5) = 2.5.
    return d <= delta_ ? 0.5f * (d * d) : delta_ * (d - 0.5f * delta_);
}

// std::clamp needs its lower bound not above its upper, which a positive delta_ guarantees.
float HuberLoss::derivative(float p, float t) const { return std::clamp(p - t, -delta_, delta_); }

template class ElementwiseLoss<HuberLoss>;

}  // namespace quillmere::core
