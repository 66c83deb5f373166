/*
 * Refuses counts and row shapes that do not fit, with exceptions whose messages quote the
 * offending numbers; shape_text writes both the expected and the actual shape.
 */
#include "kernels/tensor.hpp"

#include <limits>
#include <stdexcept>

namespace quillmere::core {

std::int32_t checked_count(std::int64_t count, const char* what) {
    // 2147483647 passes and 2147483648 throws, so the cast below cannot wrap a large count round
    // to a negative one.
    if (count > std::numeric_limits<std::int32_t>::max()) {
        throw std::length_error(std::string(what) + " " + std::to_string(count) +
                                " does not fit a 32-bit count (at most 2147483647).");
    }
    return static_cast<std::int32_t>(count);
}

std::string shape_text(Eigen::Index rows, Eigen::Index cols) {
    return "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")";
}

void require_row_shape(const Matrix& values, Eigen::Index size, const std::string& what) {
    if (values.rows() != 1 || values.cols() != size) {
        throw std::invalid_argument(what + " must have shape " + shape_text(1, size) + ", got " +
                                    shape_text(values.rows(), values.cols()) + ".");
    }
}

}  // namespace quillmere::core
