#pragma once
// NumPy lets a float32 array start at any byte: a view into a byte buffer, or data unpickled at an
// odd offset (Dask and pickle protocol 5 hand out such arrays). The engine reads whole floats, which
// needs 4-byte alignment, so such an array is first copied byte by byte into aligned memory.

#include <optional>

#include "kernels/tensor.hpp"

namespace quillmere::bindings {

class AlignedInput {
public:
    explicit AlignedInput(const core::MatrixView& input);
    AlignedInput(const AlignedInput&) = delete;
    AlignedInput& operator=(const AlignedInput&) = delete;

    // The input itself when it was aligned, else its copy.
    const core::MatrixView& view() const { return *view_; }

private:
    core::Matrix copy_;
    std::optional<core::MatrixView> view_;
};

}  // namespace quillmere::bindings
