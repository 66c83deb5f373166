#include "core/binary_cross_entropy_loss.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/logistic.hpp"

namespace quillmere::core {

namespace {

float element_loss(float z, float t) {
    return (std::fmax(z, 0.0f) - t * z) + std::log1p(std::exp(-std::fabs(z)));
}

float add_rows(const Matrix& logits, const Eigen::Ref<const Matrix>& target, float sum,
               RowWeights w) {
    for (Eigen::Index i = 0; i < logits.rows(); ++i) {
        const float weight = w[i];
        if (weight == 0.0f) continue;
        for (Eigen::Index c = 0; c < logits.cols(); ++c) {
            sum += element_loss(logits(i, c), target(i, c)) * weight;
        }
    }
    return sum;
}

}  // namespace

void BinaryCrossEntropyLoss::check_targets(Eigen::Index outputs,
                                           const Eigen::Ref<const Matrix>& y) const {
    Loss::check_targets(outputs, y);
    for (Eigen::Index i = 0; i < y.rows(); ++i) {
        for (Eigen::Index c = 0; c < y.cols(); ++c) {
            const float t = y(i, c);
            if (!(t >= 0.0f && t <= 1.0f)) {
                throw std::invalid_argument(
                    "BinaryCrossEntropyLoss needs targets between 0 and 1; y has " +
                    std::to_string(t) + " in row " + std::to_string(i) + ", column " +
                    std::to_string(c) + ".");
            }
        }
    }
}

float BinaryCrossEntropyLoss::compute(Tensor& prediction, const Matrix& target,
                                      const float* weights) {
    require_same_shape(prediction.value, target);
    const RowWeights w{weights};
    const float n = total_weight(prediction.value.rows(), weights);
    if (prediction.requires_grad) {
        assign_weighted_gradient(prediction, target, w, n, [](float z, float t) {
            return logistic(z) - t;
        });
    }
    return finish(add_rows(prediction.value, target, 0.0f, w), n);
}

float BinaryCrossEntropyLoss::accumulate(const Matrix& prediction,
                                         const Eigen::Ref<const Matrix>& target, float sum,
                                         const float* weights) const {
    require_same_shape(prediction, target);
    return add_rows(prediction, target, sum, RowWeights{weights});
}

float BinaryCrossEntropyLoss::finish(float sum, float total_weight) const {
    return sum / total_weight;
}

}  // namespace quillmere::core
