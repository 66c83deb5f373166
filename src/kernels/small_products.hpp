#pragma once
// Products of a small batch with a small layer (a few dozen rows, a few dozen to a hundred-odd
// features): a general kernel packs both operands into register tiles before it multiplies, and
// at these sizes the packing and the call's set-up take a large share of the product. This loop
// reads the operands as they are stored: each row of b is loaded in packets and multiplied by
// one element of a, broadcast, for a few rows of dst at a time.
//
// Every element is one chain of multiply-adds over k in order, starting from dst's value when
// accumulating and from 0 otherwise, fused wherever the build's packet multiply-add fuses, tails
// included. No element's sum depends on the rows or columns around it, so results are identical
// however the rows are split between threads or calls.

#include <Eigen/Core>

namespace quillmere::core {

// dst(i, j) (+)= Σ_k a(i, k) · b(k, j) for i < rows, j < cols, k < depth, where a(i, k) is read at
// a[i · a_row + k · a_col] (a row-major matrix: a_row = its row stride, a_col = 1; its transpose:
// the other way round) and b is row-major with row stride ldb.
void small_product(float* dst, Eigen::Index ldd, const float* a, Eigen::Index a_row,
                   Eigen::Index a_col, const float* b, Eigen::Index ldb, Eigen::Index rows,
                   Eigen::Index cols, Eigen::Index depth, bool accumulate);

}  // namespace quillmere::core
