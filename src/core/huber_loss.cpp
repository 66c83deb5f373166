#include "core/huber_loss.hpp"

#include <algorithm>
#include <cmath>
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

HuberLoss::HuberLoss(float delta) : delta_(checked_delta(delta)) {}

float HuberLoss::add_rows(const Matrix& prediction, const Eigen::Ref<const Matrix>& target,
                          float sum, RowWeights w) const {
    const float half_delta = 0.5f * delta_;
    for (Eigen::Index i = 0; i < prediction.rows(); ++i) {
        const float weight = w[i];
        if (weight == 0.0f) continue;
        for (Eigen::Index c = 0; c < prediction.cols(); ++c) {
            const float d = std::fabs(prediction(i, c) - target(i, c));
            const float term = d <= delta_ ? 0.5f * (d * d) : delta_ * (d - half_delta);
            sum += term * weight;
        }
    }
    return sum;
}

float HuberLoss::compute(Tensor& prediction, const Matrix& target, const float* weights) {
    require_same_shape(prediction.value, target);
    const RowWeights w{weights};
    const float n = total_weight(prediction.value.rows(), weights);
    if (prediction.requires_grad) {
        const float delta = delta_;
        assign_weighted_gradient(prediction, target, w, n, [delta](float p, float t) {
            return std::clamp(p - t, -delta, delta);
        });
    }
    return finish(add_rows(prediction.value, target, 0.0f, w), n);
}

float HuberLoss::accumulate(const Matrix& prediction, const Eigen::Ref<const Matrix>& target,
                            float sum, const float* weights) const {
    require_same_shape(prediction, target);
    return add_rows(prediction, target, sum, RowWeights{weights});
}

float HuberLoss::finish(float sum, float total_weight) const { return sum / total_weight; }

}  // namespace quillmere::core
