#include "kernels/tensor.hpp"

#include <limits>
#include <stdexcept>

namespace quillmere::core {

std::int32_t checked_count(std::int64_t count, const char* what) {
    if (count > std::numeric_limits<std::int32_t>::max()) {
        throw std::length_error(std::string(what) + " " + std::to_string(count) +
                                " does not fit a 32-bit count (at most 2147483647).");
    }
    return static_cast<std::int32_t>(count);
}

std::string shape_text(Eigen::Index rows, Eigen::Index cols) {
    return "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")";
}

}  // namespace quillmere::core
