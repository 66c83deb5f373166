/*
 * Scores logits against per-label targets, and merges an ensemble's logits into one set. The
 * constructor fixes the smoothing factors, and both the loss term and its derivative read targets
 * through them, so value and gradient stay consistent. Target checking sees the raw values, before
 * smoothing. Merging works on log-sigmoids in per-thread scratch vectors.
 */
#include "losses/binary_cross_entropy_loss.hpp"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "kernels/logistic.hpp"
#include "kernels/per_thread.hpp"

namespace quillmere::core {

const Kind<Loss> BinaryCrossEntropyLoss::kind_info{
    "BinaryCrossEntropyLoss",
    {{"label_smoothing", SettingType::Real, false, SettingValue{0.0}}},
    {},
    {},
    false,
    [](Description&& d) -> std::shared_ptr<Loss> {
        return std::make_shared<BinaryCrossEntropyLoss>(d.real(0));
    }};

BinaryCrossEntropyLoss::BinaryCrossEntropyLoss(float label_smoothing)
    : label_smoothing_(checked_label_smoothing(label_smoothing, "BinaryCrossEntropyLoss")),
      smooth_(label_smoothing_ != 0.0f),
      keep_(1.0f - label_smoothing_),
      share_(label_smoothing_ / 2.0f) {}

void BinaryCrossEntropyLoss::check_targets(Eigen::Index outputs,
                                           const Eigen::Ref<const Matrix>& y) const {
    Loss::check_targets(outputs, y);
    for (Eigen::Index i = 0; i < y.rows(); ++i) {
        for (Eigen::Index c = 0; c < y.cols(); ++c) {
            const float t = y(i, c);
            // Negated so that NaN, which fails both comparisons, is rejected too.
            if (!(t >= 0.0f && t <= 1.0f)) {
                throw std::invalid_argument(
                    "BinaryCrossEntropyLoss needs targets between 0 and 1; y has " +
                    std::to_string(t) + " in row " + std::to_string(i) + ", column " +
                    std::to_string(c) + ".");
            }
        }
    }
}

float BinaryCrossEntropyLoss::term(float z, float target) const {
    const float t = smoothed(target);
    return (std::fmax(z, 0.0f) - t * z) + std::log1p(std::exp(-std::fabs(z)));
}

float BinaryCrossEntropyLoss::derivative(float z, float t) const {
    return logistic(z) - smoothed(t);
}

namespace {

// The exponent is never positive, so x = 100 gives 100 + log1p(e^-100) = 100, where e^100 would
// overflow a float.
float softplus(float x) { return std::fmax(x, 0.0f) + std::log1p(std::exp(-std::fabs(x))); }

}  // namespace

void BinaryCrossEntropyLoss::combine_members(const Matrix& stacked, std::int32_t members,
                                             Eigen::Ref<Matrix> out) const {
    const Eigen::Index n = out.rows(), labels = out.cols();
    // One label's log σ(z_m) and log σ(-z_m) over the members; kept per thread.
    auto& [log_p, log_q] =
        PerThread<std::pair<Eigen::VectorXf, Eigen::VectorXf>, struct MemberLogSigmoids>::get();
    reshape(log_p, members, 1);
    reshape(log_q, members, 1);
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index c = 0; c < labels; ++c) {
            for (std::int32_t m = 0; m < members; ++m) {
                // Members are stacked as blocks of n rows, so with n = 10, row 3 of member 2 is
                // row 23.
                const float z = stacked(m * n + i, c);
                log_p(m) = -softplus(-z);
                log_q(m) = -softplus(z);
            }
            // Both sums lack the 1/members factor, which cancels in the difference.
            out(i, c) = log_sum_exp(log_p) - log_sum_exp(log_q);
        }
    }
}

template class ElementwiseLoss<BinaryCrossEntropyLoss>;

}  // namespace quillmere::core
