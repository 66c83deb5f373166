/*
 * Computes the loss of one batch and, when the prediction asks for it, writes the gradient of that
 * loss into the prediction tensor. Both compute methods check the shapes first, so the loops after
 * that can walk prediction and target with the same indices. The loss is a float32 sum over the
 * batch divided by its row count, and the gradients carry the same division. The check_targets
 * methods apply the column rules to a whole target set, without needing a prediction.
 */
#include "core/losses.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace quillmere::core {

namespace {

void require_same_shape(const Matrix& prediction, const Matrix& target) {
    if (prediction.rows() != target.rows() || prediction.cols() != target.cols()) {
        throw std::invalid_argument(
            "Target shape (" + std::to_string(target.rows()) + ", " +
            std::to_string(target.cols()) + ") does not match prediction shape (" +
            std::to_string(prediction.rows()) + ", " + std::to_string(prediction.cols()) + ").");
    }
}

}  // namespace

void Loss::check_targets(Eigen::Index outputs, const Eigen::Ref<const Matrix>& y) const {
    if (y.cols() != outputs) {
        throw std::invalid_argument("y has " + std::to_string(y.cols()) +
                                    " columns but the model gives " + std::to_string(outputs) +
                                    " outputs.");
    }
}

void SoftmaxCrossEntropyLoss::check_targets(Eigen::Index outputs,
                                            const Eigen::Ref<const Matrix>& y) const {
    // The base check goes first, so a wrong column count is reported before the zero-output case.
    Loss::check_targets(outputs, y);
    if (outputs == 0 && y.rows() > 0) {
        throw std::invalid_argument("SoftmaxCrossEntropyLoss needs at least one output column.");
    }
}

// For one row with prediction (1, 2) and target (0, 4), the differences are 1 and -2: the loss is
// 5 and the gradient (2, -4).
float MSELoss::compute(Tensor& prediction, const Matrix& target) {
    require_same_shape(prediction.value, target);
    const float n = static_cast<float>(prediction.value.rows());
    const float* p = prediction.value.data();
    const float* t = target.data();
    const Eigen::Index size = target.size();

    if (prediction.requires_grad) {
        Matrix& grad = prediction.grad;
        if (grad.rows() != target.rows() || grad.cols() != target.cols()) {
            grad.resize(target.rows(), target.cols());
        }
        float* g = grad.data();
        for (Eigen::Index k = 0; k < size; ++k) {
            // Assigned, not added, so whatever grad held before doesn't matter.
            g[k] = ((p[k] - t[k]) * 2.0f) / n;
        }
    }
    // Accumulated element by element in storage order, in float32.
    float sum = 0.0f;
    for (Eigen::Index k = 0; k < size; ++k) {
        const float diff = p[k] - t[k];
        sum += diff * diff;
    }
    return sum / n;
}

float SoftmaxCrossEntropyLoss::compute(Tensor& prediction, const Matrix& target) {
    require_same_shape(prediction.value, target);
    const Matrix& logits = prediction.value;
    // maxCoeff below needs at least one coefficient. A batch without rows passes, as the row loop
    // never runs.
    if (logits.cols() == 0 && logits.rows() > 0) {
        throw std::invalid_argument("SoftmaxCrossEntropyLoss needs at least one output column.");
    }
    Matrix& work = prediction.grad;
    if (work.rows() != logits.rows() || work.cols() != logits.cols()) {
        work.resize(logits.rows(), logits.cols());
    }
    // Working on a copy leaves prediction.value as the forward pass made it.
    work = logits;

    // Rows are independent, so each row runs every step (max shift, log-sum-exp, its share of the
    // loss, its gradient) while it is in cache; the loss still accumulates row after row, exactly
    // as a pass per step would. The shift keeps every exponential at most 1 and the logarithm
    // finite for any finite logits, so no clamping constant is needed.
    const float n = static_cast<float>(static_cast<std::int32_t>(logits.rows()));
    const Eigen::Index classes = logits.cols();
    float total = 0.0f;
    for (Eigen::Index i = 0; i < logits.rows(); ++i) {
        auto row = work.row(i);
        const float row_max = row.maxCoeff();
        // Logits (1000, 1000) become (0, 0), so row_sum is 2 rather than an overflow. Against
        // target (1, 0) in a batch of one row, the loss is log 2, about 0.693, and the gradient
        // (-0.5, 0.5).
        row.array() -= row_max;
        const float row_sum = row.array().exp().sum();
        const float log_sum = std::log(row_sum);
        const float* shifted = row.data();
        const float* weights = target.row(i).data();
        for (Eigen::Index c = 0; c < classes; ++c) {
            total += (shifted[c] - log_sum) * weights[c];
        }
        // Must follow the loss loop: g and shifted point at the same row, and each shifted logit
        // is overwritten by its gradient here.
        if (prediction.requires_grad) {
            float* g = row.data();
            for (Eigen::Index c = 0; c < classes; ++c) {
                float softmax = std::exp(g[c]) / row_sum;
                softmax = softmax - weights[c];
                g[c] = softmax / n;
            }
        }
    }
    return -total / n;
}

}  // namespace quillmere::core
