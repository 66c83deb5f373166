/*
 * Keeps a view of float-aligned or empty input as it is, and otherwise packs the rows into an
 * owned matrix and views that.
 */
#include "bindings/aligned_input.hpp"

#include <cstdint>
#include <cstring>

namespace quillmere::bindings {

AlignedInput::AlignedInput(const core::MatrixView& input) {
    const auto address = reinterpret_cast<std::uintptr_t>(input.data());
    if (address % alignof(float) == 0 || input.size() == 0) {
        view_.emplace(input);
        return;
    }
    // Rows are contiguous (unit inner stride); the outer stride may skip elements between them.
    copy_.resize(input.rows(), input.cols());
    const auto* source = reinterpret_cast<const unsigned char*>(input.data());
    const std::size_t row_bytes = static_cast<std::size_t>(input.cols()) * sizeof(float);
    for (Eigen::Index r = 0; r < input.rows(); ++r) {
        // The stride counts floats, not bytes: with 3 columns and stride 5, row 2 starts at byte
        // 40 and 12 bytes are copied.
        std::memcpy(copy_.row(r).data(), source + r * input.outerStride() * sizeof(float),
                    row_bytes);
    }
    view_.emplace(copy_);
}

}  // namespace quillmere::bindings
