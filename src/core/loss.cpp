/*
 * Holds what the losses share whatever their formula: shape checks, the weights' total and
 * rescaling, and the merging of ensemble members' predictions. A loss takes total_weight() once
 * for the whole batch and divides by it, so any scale_to_unit() must come before that total, or
 * sum and divisor would be on different scales. Nothing here keeps state between calls; bad input
 * is reported by throwing std::invalid_argument.
 */
#include "core/loss.hpp"

#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

namespace quillmere::core {

// Must run before the element loops: they step through raw row pointers, so a mismatched shape
// would be read out of bounds instead of failing.
void Loss::require_same_shape(const Matrix& prediction, const Eigen::Ref<const Matrix>& target) {
    if (prediction.rows() != target.rows() || prediction.cols() != target.cols()) {
        throw std::invalid_argument(
            "Target shape (" + std::to_string(target.rows()) + ", " +
            std::to_string(target.cols()) + ") does not match prediction shape (" +
            std::to_string(prediction.rows()) + ", " + std::to_string(prediction.cols()) + ").");
    }
}

void Loss::require_member_shape(const Matrix& prediction, const Eigen::Ref<const Matrix>& target,
                                std::int32_t members) {
    if (members == 1) return require_same_shape(prediction, target);
    // The target is held once while predictions are stacked: 3 members on a target of 4 rows need
    // 12 prediction rows.
    if (prediction.rows() != target.rows() * members || prediction.cols() != target.cols()) {
        throw std::invalid_argument(
            "Target shape (" + std::to_string(target.rows()) + ", " +
            std::to_string(target.cols()) + ") does not suit the predictions of " +
            std::to_string(members) + " members, of shape (" + std::to_string(prediction.rows()) +
            ", " + std::to_string(prediction.cols()) + ").");
    }
}

float Loss::compute_members(Tensor& prediction, const Matrix& target, const float* weights,
                            float total_weight, std::int32_t members) {
    // Throws before compute_rows() runs, so a refused call leaves the prediction's gradient
    // untouched.
    if (members != 1) {
        throw std::invalid_argument(std::string(kind().name) + " does not train ensembles.");
    }
    return compute_rows(prediction, target, weights, total_weight);
}

void Loss::mean_of_members(const Matrix& stacked, std::int32_t members, Eigen::Ref<Matrix> out) {
    const Eigen::Index n = out.rows();
    const auto k = static_cast<float>(members);
    for (Eigen::Index i = 0; i < n; ++i) {
        auto row = out.row(i);
        row = stacked.row(i);
        // Sample i of member m lies at row m * n + i: with n = 4, sample 1 of member 2 is row 9.
        // So stacked must hold members * n rows.
        for (std::int32_t m = 1; m < members; ++m) row += stacked.row(m * n + i);
        row /= k;
    }
}

void Loss::combine_members(const Matrix& stacked, std::int32_t members,
                           Eigen::Ref<Matrix> out) const {
    mean_of_members(stacked, members, out);
}

float Loss::total_weight(Eigen::Index rows, const float* weights) {
    // The row count through 32 bits, as every count is.
    if (weights == nullptr) return static_cast<float>(static_cast<std::int32_t>(rows));
    // A float32 running sum of ones would stop growing at 2^24.
    double total = 0.0;
    for (Eigen::Index i = 0; i < rows; ++i) total += weights[i];
    return static_cast<float>(total);
}

float Loss::checked_label_smoothing(float value, const char* kind) {
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(value >= 0.0f && value < 1.0f)) {
        std::ostringstream message;
        message << kind << " label_smoothing must be at least 0 and below 1, got " << value << ".";
        throw std::invalid_argument(message.str());
    }
    return value;
}

void Loss::scale_to_unit(float* weights, Eigen::Index count, float largest) {
    // For largest = 12 the exponent is 3, so weights are multiplied by 1/8 and 12 becomes 1.5.
    const int exponent = std::ilogb(largest);
    if (exponent == 0) return;
    // In double: 2^-exponent of a subnormal largest is beyond float32's range.
    const double scale = std::ldexp(1.0, -exponent);
    for (Eigen::Index i = 0; i < count; ++i) {
        weights[i] = static_cast<float>(static_cast<double>(weights[i]) * scale);
    }
}

void Loss::check_targets(Eigen::Index outputs, const Eigen::Ref<const Matrix>& y) const {
    if (y.cols() != outputs) {
        throw std::invalid_argument("y has " + std::to_string(y.cols()) +
                                    " columns but the model gives " + std::to_string(outputs) +
                                    " outputs.");
    }
}

}  // namespace quillmere::core
