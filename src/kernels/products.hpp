#pragma once
// Matrix products for the graph: dst = lhs·rhs or dst += lhs·rhs, written straight into dst.
//
// Which kernel computes a product depends only on its form, column count and depth, never on its
// row count: products with a narrow side (a layer with a few outputs) go to the narrow kernels
// (kernels/narrow_products.hpp), products against a small layer to the small-product kernel
// (kernels/small_products.hpp), others to the BLAS where the build has one (OpenBLAS by default,
// every call on the thread that makes it), matrix-vector shapes to Eigen, whose lighter set-up
// costs less there.
// Large products are split into blocks of destination rows computed on the engine's helper threads
// (kernels/parallel.hpp); small ones run on the calling thread, where waking threads would cost more
// than the product.
// Block boundaries fall on multiples of row_alignment rows, a multiple of every register tile of
// either kernel, and every block has at least that many rows, so each element is summed by the
// same kernel in the same order however the rows are split: results are identical to the bit for
// any thread count. The same holds for a product computed block of rows by block of rows, which
// is how predict bounds its memory.
//
// Destination rows are the kernels' columns (a row-major product reaches them transposed). Both
// cut their columns into tiles counted from the first column of a call and compute a last,
// partial tile with other code, in another summation order: a chunk must start where a tile of
// the whole product starts. Eigen's tiles are 4 columns; OpenBLAS's depend on the processor's
// kernel and are wider than the library's nominal unroll: its Haswell and Zen kernels take 12
// columns at a time (chunks on multiples of 4, 8, 16 or 32 change bits there), its Nehalem kernel
// 8; its AVX-512 kernels (SkylakeX, Cooperlake) give the same bits for chunks on any multiple of
// 4. 48 covers every tile; a BLAS product splits on the finer tile of the kernel that runs where
// it has been measured (blas_row_alignment).

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "kernels/narrow_products.hpp"
#include "kernels/parallel.hpp"
#include "kernels/small_products.hpp"
#include "kernels/tensor.hpp"

namespace quillmere::core {

// Threads a product of this shape would use (1 below the size where threads pay off).
int product_threads(Eigen::Index rows, Eigen::Index cols, Eigen::Index depth);

// Threads two independent products of these multiply-adds would share, each product whole on a
// thread of its own, when neither is large enough to split (1 below the size where that pays).
int pair_threads(double work1, double work2);

// The library computing wide products: "eigen" in a build without a BLAS, else the BLAS found
// when the engine loaded (for OpenBLAS its version and threading build, e.g.
// "openblas 0.3.21 (pthreads)").
const char* product_library();

// Whether products with this many columns and this depth go to the BLAS.
bool uses_blas(Eigen::Index cols, Eigen::Index depth);
constexpr Eigen::Index row_alignment = 48;

// The rows a chunk of a BLAS product may start on: multiples of the register tile of the kernel
// the library runs on this processor where that tile has been measured (12 rows for OpenBLAS's
// Haswell, Zen and AVX-512 kernels, among others), else row_alignment. Finer chunks share a
// product out more evenly: 1,024 rows are 21 blocks of 48, which 15 threads split into chunks of
// 1 and 2 blocks, but 85 blocks of 12.
Eigen::Index blas_row_alignment();

// OpenBLAS blocks one call's destination rows in panels of its GEMM_R kernel columns (from
// 43,616 rows for its Dunnington kernel to 261,872 for Prescott's, 104,512 for Zen's), and a
// panel after the first need not start on a register tile of the first. Taller products are
// computed as calls of at most this many rows, a multiple of row_alignment, whatever the thread
// count, so that no call spans two panels.
constexpr Eigen::Index max_call_rows = 512 * row_alignment;

}  // namespace quillmere::core

// How the products below are computed: the kernel for a shape, and the calls, chunks and tasks
// a product is shared out in.
#include "kernels/product_dispatch.hpp"

namespace quillmere::core {

template <typename Lhs, typename Rhs>
void product_into(Matrix& dst, const Lhs& lhs, const Rhs& rhs, bool accumulate, int threads) {
    product_tasks(dst, lhs, rhs, accumulate, threads, [](Eigen::Index, Eigen::Index) {});
}

template <typename Lhs, typename Rhs>
void product_into(Matrix& dst, const Lhs& lhs, const Rhs& rhs, bool accumulate) {
    product_into(dst, lhs, rhs, accumulate, product_threads(dst.rows(), dst.cols(), lhs.cols()));
}

// dst (=|+=) lhs·rhs as product_into computes it, with `extra` (which must neither read dst nor
// write what the product reads) run once as one more task of the product's round when the
// product is split, so that it does not keep the other threads waiting; before the product
// otherwise. The first layer's weight gradient takes its bias gradient along this way.
template <typename Lhs, typename Rhs, typename Extra>
void product_with(Matrix& dst, const Lhs& lhs, const Rhs& rhs, bool accumulate,
                  const Extra& extra) {
    const int threads = product_threads(dst.rows(), dst.cols(), lhs.cols());
    if (threads <= 1 || dst.rows() > max_call_rows) {
        extra();
        product_into(dst, lhs, rhs, accumulate, threads);
        return;
    }
    const ProductTasks<Lhs, Rhs> tasks(dst, lhs, rhs, accumulate, threads, 0, dst.rows());
    if (tasks.count() <= 1) {
        extra();
        tasks.run(0);
        return;
    }
    const auto task = [&](int t) {
        if (t < tasks.count()) {
            tasks.run(t);
        } else {
            extra();
        }
    };
    run_tasks(tasks.count() + 1, std::min(threads, tasks.count() + 1),
              [run = &task](int t) { (*run)(t); });
}

// Two independent products (neither reads what the other writes) in one round, with `extra` as
// one more task: one round of the helpers instead of two, and on two threads each product whole on
// a thread of its own, packing its operands once. Two products too small to split still share
// a round when together they are large enough (a 10-output layer's gradients at 256 rows). Neither goes in halves, at any thread count:
// the other product balances the round. A product taller than one call, or an empty one, goes
// alone.
template <typename Lhs1, typename Rhs1, typename Lhs2, typename Rhs2, typename Extra>
void product_pair(Matrix& dst1, const Lhs1& lhs1, const Rhs1& rhs1, bool accumulate1, Matrix& dst2,
                  const Lhs2& lhs2, const Rhs2& rhs2, bool accumulate2, const Extra& extra) {
    const int threads1 = product_threads(dst1.rows(), dst1.cols(), lhs1.cols());
    const int threads2 = product_threads(dst2.rows(), dst2.cols(), lhs2.cols());
    const auto work = [](const Matrix& dst, Eigen::Index depth) {
        return static_cast<double>(dst.rows()) * static_cast<double>(dst.cols()) *
               static_cast<double>(depth);
    };
    const int threads = std::max(
        {threads1, threads2, pair_threads(work(dst1, lhs1.cols()), work(dst2, lhs2.cols()))});
    if (threads <= 1 || dst1.rows() == 0 || dst2.rows() == 0 || dst1.rows() > max_call_rows ||
        dst2.rows() > max_call_rows) {
        const auto nothing = [](Eigen::Index, Eigen::Index) {};
        extra();
        product_tasks(dst1, lhs1, rhs1, accumulate1, threads1, nothing, false);
        product_tasks(dst2, lhs2, rhs2, accumulate2, threads2, nothing, false);
        return;
    }
    // On an even count each product gets half the threads; on an odd one each is split for all
    // of them, so that no thread is left with two tasks where the others have one.
    const int share = threads % 2 == 0 ? threads / 2 : threads;
    const ProductTasks<Lhs1, Rhs1> first(dst1, lhs1, rhs1, accumulate1, std::min(share, threads1),
                                         0, dst1.rows(), false);
    const ProductTasks<Lhs2, Rhs2> second(dst2, lhs2, rhs2, accumulate2, std::min(share, threads2),
                                          0, dst2.rows(), false, 1);
    const int count = first.count() + second.count() + 1;
    const auto task = [&](int t) {
        if (t < first.count()) {
            first.run(t);
        } else if (t < first.count() + second.count()) {
            second.run(t - first.count());
        } else {
            extra();
        }
    };
    run_tasks(count, std::min(threads, count), [run = &task](int t) { (*run)(t); });
}

}  // namespace quillmere::core
