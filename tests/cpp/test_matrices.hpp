#pragma once
// Small matrices for the C++ tests: written out, or drawn from a seeded generator, and compared
// bit for bit.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <random>

#include "core/random.hpp"
#include "kernels/tensor.hpp"

namespace vantik_testing {

inline quillmere::core::Matrix matrix(Eigen::Index rows, Eigen::Index cols,
                                      std::initializer_list<float> values) {
    quillmere::core::Matrix m(rows, cols);
    std::copy(values.begin(), values.end(), m.data());
    return m;
}

// Entries drawn uniformly from [-limit, limit].
inline quillmere::core::Matrix random_matrix(std::mt19937& generator, Eigen::Index rows,
                                             Eigen::Index cols, float limit = 1.0f) {
    quillmere::core::Matrix m(rows, cols);
    for (Eigen::Index k = 0; k < m.size(); ++k) {
        m.data()[k] = quillmere::core::uniform_float(generator, -limit, limit);
    }
    return m;
}

// Same shape and the same float bits in every entry (so NaNs compare equal and -0 differs from 0).
inline bool identical_bits(const quillmere::core::Matrix& a, const quillmere::core::Matrix& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           std::memcmp(a.data(), b.data(), sizeof(float) * static_cast<std::size_t>(a.size())) == 0;
}

}  // namespace vantik_testing
