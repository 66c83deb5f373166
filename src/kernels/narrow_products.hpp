#pragma once
// Products with one narrow side: a layer with a few outputs (the logits of a classifier with a few
// classes) multiplies, in the forward pass and in both gradient products, a batch by a matrix a
// few columns wide. General kernels pack both operands into register tiles for such shapes and
// spend more on that than on the arithmetic; these loops read the wide operand once, as it is
// stored.
//
// Every element is summed in an order fixed by its own row and column alone (never by the rows
// around it, the rows of a call, or where a call starts), so results are identical however the
// rows are split between threads or calls. A fused multiply-add is used wherever the build's
// packet multiply-add fuses, tails included, so an element in a tail gets the bits it would get
// in a packet. Every function takes row-major operands by pointer and row stride; `accumulate`
// adds to dst, otherwise dst is assigned.

#include <Eigen/Core>

namespace quillmere::core {

// The widest narrow side these kernels take, and the columns one pass of a kernel computes.
constexpr Eigen::Index narrow_width = 16;
constexpr Eigen::Index narrow_group = 4;

// dst(i, j) (+)= Σ_k a(i, k) · bt(j, k), for j < cols <= narrow_width: each element a dot product
// of two contiguous rows (lane sums over k, reduced, then the tail of k in order), narrow_group
// columns at a time.
void narrow_dot_product(float* dst, Eigen::Index ldd, const float* a, Eigen::Index lda,
                        const float* bt, Eigen::Index ldbt, Eigen::Index rows, Eigen::Index cols,
                        Eigen::Index depth, bool accumulate);

// dst(i, j) (+)= Σ_k a(i, k) · b(k, j), for k < depth <= narrow_width: each row of dst a sum of
// depth rows of b, each scaled by one element of a, added in the order of k.
void narrow_scaled_rows(float* dst, Eigen::Index ldd, const float* a, Eigen::Index lda,
                        const float* b, Eigen::Index ldb, Eigen::Index rows, Eigen::Index cols,
                        Eigen::Index depth, bool accumulate);

// dst(i, j) (+)= Σ_k at(k, i) · b(k, j), for j < cols <= narrow_width: a weight gradient whose
// layer has a few outputs (at: the layer's input rows, b: its output gradient's rows), each sum
// taken over k in order and then added to dst.
void narrow_transposed_product(float* dst, Eigen::Index ldd, const float* at, Eigen::Index ldat,
                               const float* b, Eigen::Index ldb, Eigen::Index rows,
                               Eigen::Index cols, Eigen::Index depth, bool accumulate);

// A row-major copy of m's transpose in buffer `slot` (0 or 1) of the calling thread's, grown only
// (so no allocation once a shape has been seen); valid until the thread's next call for that slot.
// A product makes its copy on the thread that starts it, before its tasks run, and every task
// reads that one: helper threads never allocate one of their own.
const float* transposed_copy(const float* m, Eigen::Index ldm, Eigen::Index rows, Eigen::Index cols,
                             int slot = 0);

}  // namespace quillmere::core
