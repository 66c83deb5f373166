#pragma once
// The logistic function 1 / (1 + e^-x), shared by the sigmoid layer and the binary
// cross-entropy: the exponential is only ever taken of -|x|, so it lies in (0, 1] and nothing
// overflows for any float. NaN stays NaN.

#include <cmath>

namespace quillmere::core {

inline float logistic(float x) {
    const float e = std::exp(-std::fabs(x));
    const float one_plus = 1.0f + e;
    return x >= 0.0f ? 1.0f / one_plus : e / one_plus;
}

}  // namespace quillmere::core
