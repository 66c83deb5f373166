#pragma once
// The dispatch behind kernels/products.hpp's product_into, product_with and product_pair: which
// kernel computes a product of a given form and shape, the BLAS's operands, and how a product's
// rows are cut into calls, chunks and tasks. Included by kernels/products.hpp (after the
// declarations it builds on), not on its own.

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "kernels/narrow_products.hpp"
#include "kernels/parallel.hpp"
#include "kernels/small_products.hpp"
#include "kernels/tensor.hpp"

namespace quillmere::core {

// A row-major operand as the BLAS reads it: where row 0 starts, the distance between rows of the
// stored matrix, and whether the stored matrix is read transposed.
struct BlasOperand {
    const float* data;
    Eigen::Index stride;
    bool transposed;
};

// c (rows x cols, row stride ldc) = or += a (rows x depth) · b (depth x cols).
void blas_product(float* c, Eigen::Index ldc, const BlasOperand& a, const BlasOperand& b,
                  Eigen::Index rows, Eigen::Index cols, Eigen::Index depth, bool accumulate);

// OpenBLAS computes products of at most 100³ multiply-adds with a separate small-matrix kernel on
// processors with AVX-512, and that kernel sums in another order than its blocked one for deep
// products. A BLAS product is split only into chunks above that size, so that every chunk is
// computed by the kernel that computes the whole product. (Assigned products reach the BLAS as
// accumulating ones into zeroed rows, see blas_product, so OpenBLAS's direct kernel for assigned
// products on those processors, not known to sum in its blocked kernel's order, is never taken.)
constexpr double blas_small_kernel_work = 1e6;

// Products of fewer rows than this, large enough to share between threads, whose rows whole
// blocks of row_alignment rows would share out unevenly (256 rows as 144 and 112), are computed
// as two calls of half the rows each at every thread count, one thread or many: each call has a
// tile grid of its own, so the halves may start anywhere. The price on one thread is a second
// call and a second packing of the shared operand (docs/design-figures.md).
constexpr Eigen::Index halved_below_rows = 8 * row_alignment;

// Whether products of this shape are computed as two calls of half the rows.
bool computed_in_halves(Eigen::Index rows, Eigen::Index cols, Eigen::Index depth);

// Whether rows x cols x depth products go to the BLAS's small-matrix kernel.
inline bool blas_small_kernel(Eigen::Index rows, Eigen::Index cols, Eigen::Index depth) {
    return static_cast<double>(rows) * static_cast<double>(cols) * static_cast<double>(depth) <=
           blas_small_kernel_work;
}

// Rows first .. of a plain or transposed stored matrix, as a BLAS operand.
inline BlasOperand blas_rows(const Matrix& m, Eigen::Index first) {
    return {m.data() + first * m.cols(), m.cols(), false};
}
template <typename Stored>
BlasOperand blas_rows(const Eigen::Transpose<Stored>& t, Eigen::Index first) {
    const auto& m = t.nestedExpression();
    return {m.data() + first, m.cols(), true};
}

// Which code computes a product: chosen by its operands' layout, column count and depth alone.
enum class ProductKernel { Eigen, Blas, Narrow, Small };

// Which narrow kernel (kernels/narrow_products.hpp), if any, takes a layer's forward product
// dst = X·W (Matrix·Matrix) or its input gradient dX = dY·Wᵀ (Matrix·Transpose): dot products
// where the layer has 2 to narrow_group outputs; sums of scaled rows where the depth is 1 to
// narrow_group (for dX, the layer's outputs); and up to narrow_width of either where the BLAS
// would not take the shape, dot products only over a depth of narrow_dot_depth or more (over less,
// Eigen's register tiles do better). One column is a matrix-vector product, which Eigen's kernel
// does well. The narrow kernels are chosen where they take less time than Eigen's
// (docs/design-figures.md).
enum class NarrowKind { None, Dot, Scaled };
constexpr Eigen::Index narrow_dot_depth = 64;
inline NarrowKind narrow_kind(Eigen::Index cols, Eigen::Index depth) {
    if (cols < 2) return NarrowKind::None;
    if (cols <= narrow_group) return NarrowKind::Dot;
    const bool blas = uses_blas(cols, depth);
    if (depth <= narrow_group || (depth <= narrow_width && !blas)) return NarrowKind::Scaled;
    if (cols <= narrow_width && depth >= narrow_dot_depth && !blas) return NarrowKind::Dot;
    return NarrowKind::None;
}
// Whether the narrow kernel takes a weight gradient dW = Xᵀ·dY (Transpose·Matrix): 2 to
// narrow_group outputs, up to narrow_width where the BLAS would not take the shape.
inline bool narrow_columns(Eigen::Index cols, Eigen::Index depth) {
    return cols >= 2 && (cols <= narrow_group || (cols <= narrow_width && !uses_blas(cols, depth)));
}
template <typename T>
struct is_transposed : std::false_type {};
template <typename M>
struct is_transposed<Eigen::Transpose<M>> : std::true_type {};
template <typename Lhs, typename Rhs>
bool narrow_form(Eigen::Index cols, Eigen::Index depth) {
    if (is_transposed<Lhs>::value) return !is_transposed<Rhs>::value && narrow_columns(cols, depth);
    return narrow_kind(cols, depth) != NarrowKind::None;
}

// Whether the small-product kernel (kernels/small_products.hpp) takes a product whose other side
// is not narrow: from 16 columns, where the other operand (the weights, or for a weight gradient
// the output gradient) has at most small_product_elements elements. A layer's input gradient
// dY·Wᵀ first copies Wᵀ row-major, which pays only over few elements or a short depth. It takes
// the shapes where it beats OpenBLAS and Eigen on one thread; from 256 x 100 weights the BLAS
// is faster again (docs/design-figures.md).
constexpr Eigen::Index small_product_elements = 16384;
constexpr Eigen::Index small_transposed_elements = 4096;
constexpr Eigen::Index small_transposed_depth = 16;
template <typename Lhs, typename Rhs>
bool small_form(Eigen::Index cols, Eigen::Index depth) {
    if (cols < 16 || cols * depth > small_product_elements) return false;
    if (!is_transposed<Lhs>::value && is_transposed<Rhs>::value) {
        return cols * depth <= small_transposed_elements || depth <= small_transposed_depth;
    }
    return !(is_transposed<Lhs>::value && is_transposed<Rhs>::value);
}

template <typename Lhs, typename Rhs>
ProductKernel product_kernel(Eigen::Index rows, Eigen::Index cols, Eigen::Index depth) {
    if (rows > 0 && depth > 0 && narrow_form<Lhs, Rhs>(cols, depth)) return ProductKernel::Narrow;
    if (rows > 0 && depth > 0 && small_form<Lhs, Rhs>(cols, depth)) return ProductKernel::Small;
    if (rows > 0 && uses_blas(cols, depth)) return ProductKernel::Blas;
    return ProductKernel::Eigen;
}

// The row-major copy of an operand's transpose that a product's kernel reads, made once per
// product (kernels/narrow_products.hpp, transposed_copy), or nullptr where the kernel reads the
// operands as stored: W for narrow dot products of X·W, Wᵀ for sums of scaled rows and for the
// small-product kernel of dY·Wᵀ.
inline const float* transposed_operand(ProductKernel kernel, const Matrix& x, const Matrix& w,
                                       int slot) {
    if (kernel != ProductKernel::Narrow || narrow_kind(w.cols(), x.cols()) != NarrowKind::Dot)
        return nullptr;
    return transposed_copy(w.data(), w.cols(), w.rows(), w.cols(), slot);
}
template <typename Stored>
const float* transposed_operand(ProductKernel kernel, const Matrix& dy,
                                const Eigen::Transpose<Stored>& wt, int slot) {
    const Matrix& w = wt.nestedExpression();  // stored cols x depth
    const bool copies =
        kernel == ProductKernel::Small ||
        (kernel == ProductKernel::Narrow && narrow_kind(w.rows(), dy.cols()) == NarrowKind::Scaled);
    return copies ? transposed_copy(w.data(), w.cols(), w.rows(), w.cols(), slot) : nullptr;
}
template <typename Stored>
const float* transposed_operand(ProductKernel, const Eigen::Transpose<Stored>&, const Matrix&,
                                int) {
    return nullptr;
}

// Rows first .. first + count - 1 of dst (=|+=) lhs·rhs by a narrow kernel, one overload per form;
// `copy` is the product's transposed_operand.
inline void narrow_rows(Matrix& dst, const Matrix& x, const Matrix& w, const float* copy,
                        bool accumulate, Eigen::Index first, Eigen::Index count) {
    const Eigen::Index cols = dst.cols(), depth = x.cols();
    float* out = dst.data() + first * cols;
    const float* in = x.data() + first * depth;
    if (narrow_kind(cols, depth) == NarrowKind::Dot) {
        narrow_dot_product(out, cols, in, depth, copy, depth, count, cols, depth, accumulate);
    } else {
        narrow_scaled_rows(out, cols, in, depth, w.data(), cols, count, cols, depth, accumulate);
    }
}
template <typename Stored>
void narrow_rows(Matrix& dst, const Matrix& dy, const Eigen::Transpose<Stored>& wt,
                 const float* copy, bool accumulate, Eigen::Index first, Eigen::Index count) {
    const Matrix& w = wt.nestedExpression();  // stored cols x depth
    const Eigen::Index cols = dst.cols(), depth = dy.cols();
    float* out = dst.data() + first * cols;
    const float* in = dy.data() + first * depth;
    if (narrow_kind(cols, depth) == NarrowKind::Dot) {
        narrow_dot_product(out, cols, in, depth, w.data(), depth, count, cols, depth, accumulate);
    } else {
        narrow_scaled_rows(out, cols, in, depth, copy, cols, count, cols, depth, accumulate);
    }
}
template <typename Stored>
void narrow_rows(Matrix& dst, const Eigen::Transpose<Stored>& xt, const Matrix& dy, const float*,
                 bool accumulate, Eigen::Index first, Eigen::Index count) {
    const Matrix& x = xt.nestedExpression();  // stored depth x rows
    narrow_transposed_product(dst.data() + first * dst.cols(), dst.cols(), x.data() + first,
                              x.cols(), dy.data(), dy.cols(), count, dst.cols(), dy.rows(),
                              accumulate);
}
// Rows first .. first + count - 1 of dst (=|+=) lhs·rhs by the small-product kernel; `copy` is
// the product's transposed_operand.
inline void small_rows(Matrix& dst, const Matrix& x, const Matrix& w, const float*, bool accumulate,
                       Eigen::Index first, Eigen::Index count) {
    small_product(dst.data() + first * dst.cols(), dst.cols(), x.data() + first * x.cols(),
                  x.cols(), 1, w.data(), w.cols(), count, dst.cols(), x.cols(), accumulate);
}
template <typename Stored>
void small_rows(Matrix& dst, const Matrix& dy, const Eigen::Transpose<Stored>&, const float* copy,
                bool accumulate, Eigen::Index first, Eigen::Index count) {
    const Eigen::Index cols = dst.cols(), depth = dy.cols();
    small_product(dst.data() + first * cols, cols, dy.data() + first * depth, depth, 1, copy, cols,
                  count, cols, depth, accumulate);
}
template <typename Stored>
void small_rows(Matrix& dst, const Eigen::Transpose<Stored>& xt, const Matrix& dy, const float*,
                bool accumulate, Eigen::Index first, Eigen::Index count) {
    const Matrix& x = xt.nestedExpression();  // stored depth x rows
    small_product(dst.data() + first * dst.cols(), dst.cols(), x.data() + first, 1, x.cols(),
                  dy.data(), dy.cols(), count, dst.cols(), dy.rows(), accumulate);
}

// Rows first .. first + count - 1 of dst (=|+=) lhs·rhs. `copy`: the product's transposed_operand
// (made here when not given, for a product computed in a single call).
template <typename Lhs, typename Rhs>
void product_rows(Matrix& dst, const Lhs& lhs, const Rhs& rhs, bool accumulate,
                  ProductKernel kernel, Eigen::Index first, Eigen::Index count,
                  const float* copy = nullptr) {
    if (kernel == ProductKernel::Narrow || kernel == ProductKernel::Small) {
        if (copy == nullptr) copy = transposed_operand(kernel, lhs, rhs, 0);
        if (kernel == ProductKernel::Narrow) {
            narrow_rows(dst, lhs, rhs, copy, accumulate, first, count);
        } else {
            small_rows(dst, lhs, rhs, copy, accumulate, first, count);
        }
    } else if (kernel == ProductKernel::Blas) {
        blas_product(dst.data() + first * dst.cols(), dst.cols(), blas_rows(lhs, first),
                     blas_rows(rhs, 0), count, dst.cols(), lhs.cols(), accumulate);
    } else if (accumulate) {
        dst.middleRows(first, count).noalias() += lhs.middleRows(first, count) * rhs;
    } else {
        dst.middleRows(first, count).noalias() = lhs.middleRows(first, count) * rhs;
    }
}

// How the rows offset .. offset + rows - 1 of a product are shared out as chunks: whole blocks
// of row_alignment rows (blas_row_alignment() for a BLAS product) as evenly as rounding allows,
// the rows left over joining the last chunk,
// so every chunk has at least one whole block and none is so short that a kernel would switch to
// a matrix-vector path with another summation order.
struct RowChunks {
    Eigen::Index offset = 0, rows = 0, blocks = 0, alignment = row_alignment;
    int count = 0;

    RowChunks() = default;
    RowChunks(Eigen::Index offset_, Eigen::Index rows_, int threads, bool blas, Eigen::Index cols,
              Eigen::Index depth)
        : offset(offset_),
          rows(rows_),
          alignment(blas ? blas_row_alignment() : row_alignment),
          count(1) {
        blocks = rows / alignment;
        if (threads <= 1 || blocks < 2) return;
        count = static_cast<int>(std::min<Eigen::Index>(threads, blocks));
        while (blas && count > 1 && blas_small_kernel(blocks / count * alignment, cols, depth)) {
            --count;
        }
    }
    Eigen::Index start(int c) const {
        return offset + (c * blocks + count / 2) / count * alignment;
    }
    Eigen::Index end(int c) const { return c + 1 == count ? offset + rows : start(c + 1); }
};

// The rows offset .. offset + rows - 1 of a product (one call of the BLAS, or two for a product
// computed in halves where `halves` allows it) as tasks for up to `threads` threads: each task
// computes whole rows, and which thread runs it changes no bit. Whether a product goes in halves
// must not depend on the thread count: a call site passes the same `halves` at every count.
template <typename Lhs, typename Rhs>
class ProductTasks {
public:
    // `slot`: the buffer of the calling thread's that holds the product's transposed operand;
    // two products computed in one round take different ones.
    ProductTasks(Matrix& dst, const Lhs& lhs, const Rhs& rhs, bool accumulate, int threads,
                 Eigen::Index offset, Eigen::Index rows, bool halves = true, int slot = 0)
        : dst_(dst),
          lhs_(lhs),
          rhs_(rhs),
          accumulate_(accumulate),
          kernel_(product_kernel<Lhs, Rhs>(rows, dst.cols(), lhs.cols())),
          copy_(rows > 0 ? transposed_operand(kernel_, lhs, rhs, slot) : nullptr) {
        const bool blas = kernel_ == ProductKernel::Blas;
        if (halves && computed_in_halves(rows, dst.cols(), lhs.cols())) {
            const Eigen::Index half = rows / 2;
            const int per_half = (threads + 1) / 2;
            first_ = RowChunks(offset, half, per_half, blas, dst.cols(), lhs.cols());
            second_ = RowChunks(offset + half, rows - half, per_half, blas, dst.cols(), lhs.cols());
        } else {
            first_ = RowChunks(offset, rows, threads, blas, dst.cols(), lhs.cols());
        }
    }

    int count() const { return first_.count + second_.count; }

    // Computes task `task`'s rows and returns the first of them and their count.
    std::pair<Eigen::Index, Eigen::Index> run(int task) const {
        const RowChunks& in = task < first_.count ? first_ : second_;
        if (task >= first_.count) task -= first_.count;
        const Eigen::Index first = in.start(task), count = in.end(task) - first;
        product_rows(dst_, lhs_, rhs_, accumulate_, kernel_, first, count, copy_);
        return {first, count};
    }

private:
    Matrix& dst_;
    const Lhs& lhs_;
    const Rhs& rhs_;
    bool accumulate_;
    ProductKernel kernel_;
    const float* copy_;  // made on the calling thread, read by every task
    RowChunks first_, second_;
};

// Runs the product's calls (taller products go block by block, each block as one product, at
// every thread count), and after each task finish(first, count) on the rows it computed, on the
// same thread.
template <typename Lhs, typename Rhs, typename Finish>
void product_tasks(Matrix& dst, const Lhs& lhs, const Rhs& rhs, bool accumulate, int threads,
                   const Finish& finish, bool halves = true) {
    const Eigen::Index all_rows = dst.rows();
    for (Eigen::Index offset = 0; offset < all_rows; offset += max_call_rows) {
        const ProductTasks<Lhs, Rhs> tasks(dst, lhs, rhs, accumulate, threads, offset,
                                           std::min(max_call_rows, all_rows - offset), halves);
        const auto task = [&](int t) {
            const auto rows = tasks.run(t);
            finish(rows.first, rows.second);
        };
        if (tasks.count() <= 1 || threads <= 1) {
            for (int t = 0; t < tasks.count(); ++t) task(t);
        } else {
            // The task captures one pointer, which std::function holds without allocating: a
            // split product allocates nothing, so neither does a training step.
            run_tasks(tasks.count(), std::min(threads, tasks.count()),
                      [run = &task](int t) { (*run)(t); });
        }
    }
}

}  // namespace quillmere::core
