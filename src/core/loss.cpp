#include "core/loss.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace quillmere::core {

void Loss::require_same_shape(const Matrix& prediction, const Eigen::Ref<const Matrix>& target) {
    if (prediction.rows() != target.rows() || prediction.cols() != target.cols()) {
        throw std::invalid_argument(
            "Target shape (" + std::to_string(target.rows()) + ", " +
            std::to_string(target.cols()) + ") does not match prediction shape (" +
            std::to_string(prediction.rows()) + ", " + std::to_string(prediction.cols()) + ").");
    }
}

float Loss::total_weight(Eigen::Index rows, const float* weights) {
    // The row count through 32 bits, as every count is.
    if (weights == nullptr) return static_cast<float>(static_cast<std::int32_t>(rows));
    double total = 0.0;
    for (Eigen::Index i = 0; i < rows; ++i) total += weights[i];
    return static_cast<float>(total);
}

void Loss::check_targets(Eigen::Index outputs, const Eigen::Ref<const Matrix>& y) const {
    if (y.cols() != outputs) {
        throw std::invalid_argument("y has " + std::to_string(y.cols()) +
                                    " columns but the model gives " + std::to_string(outputs) +
                                    " outputs.");
    }
}

}  // namespace quillmere::core
