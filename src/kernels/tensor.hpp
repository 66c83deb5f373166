#pragma once
// Matrix: float32, run-time shape, stored row by row -- the layout of a C-contiguous float32
// NumPy array, so rows are samples and a batch is a block of consecutive rows.
// Tensor: a value with its gradient. Tensors are never copied or moved; everything else refers to
// them by non-owning pointer (graph records, parameter lists, forward results).
// Row and column counts inside the engine are 32-bit: checked_count is the one check of a count
// coming from outside (a caller's array, a file).

#include <cstdint>
#include <string>

#include <Eigen/Core>

namespace quillmere::core {

using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
// A caller's matrix, read in place (or converted once) without being copied.
using MatrixView = Eigen::Ref<const Matrix>;

// Narrows a 64-bit row or column count to the engine's 32-bit counts; std::length_error naming
// `what` when it does not fit.
std::int32_t checked_count(std::int64_t count, const char* what);

// "(rows, cols)", as shapes appear in messages.
std::string shape_text(Eigen::Index rows, Eigen::Index cols);

// A layer's row of per-feature values (a scale, a shift, a statistic): std::invalid_argument
// "<what> must have shape (1, size), got (r, c)." unless values is one row of `size` columns.
void require_row_shape(const Matrix& values, Eigen::Index size, const std::string& what);

// Gives a matrix or array the shape rows x cols, its contents undefined; no allocation when the
// element count is unchanged. Eigen's own resize frees the old storage before it allocates the
// new, and when that allocation fails (std::bad_alloc) leaves the object pointing at the freed
// block under its old shape: the next use writes freed memory and its destructor frees the block
// again. Here the old storage is let go first, so a failed allocation leaves the object empty.
// Every resize of storage that outlives a call (pooled tensors, per-thread work) goes through this.
template <typename Plain>
void reshape(Plain& m, Eigen::Index rows, Eigen::Index cols) {
    if (m.rows() == rows && m.cols() == cols) return;
    if (m.size() != rows * cols) {
        // Empty, in a shape a vector type takes too.
        m.resize(Plain::RowsAtCompileTime == 1 ? 1 : 0, Plain::ColsAtCompileTime == 1 ? 1 : 0);
    }
    m.resize(rows, cols);
}

// When storage that only training uses is made: at once, or when training first needs it. Layers
// make their parameters' gradients (Tensor::make_gradient), and a model its optimizer's state
// (Optimizer::make_state), when needed: a model that is only built, loaded or used to predict
// then holds its values alone.
enum class Storage { now, when_needed };

struct Tensor {
    // Takes the value over; a tensor that requires a gradient starts with a zero one of the same
    // shape (or, when_needed, with none until make_gradient), any other holds an empty gradient.
    Tensor(Matrix initial_value, bool needs_grad, Storage storage = Storage::now)
        : value(std::move(initial_value)), requires_grad(needs_grad) {
        if (requires_grad && storage == Storage::now) {
            grad.setZero(value.rows(), value.cols());
        }
    }
    Tensor(const Tensor&) = delete;
    Tensor& operator=(const Tensor&) = delete;

    // Makes a pending gradient the zeros it stands for, before a step that adds to it.
    void settle_gradient() {
        if (grad_pending) {
            grad.setZero();
            grad_pending = false;
        }
    }

    // Whether a parameter that requires a gradient has no storage of its shape for it yet.
    bool lacks_gradient() const {
        return requires_grad && (grad.rows() != value.rows() || grad.cols() != value.cols());
    }
    // Gives such a parameter a zero gradient of its shape (built aside: when the allocation
    // fails it is left without one); nothing for any other. Called where a parameter's gradient
    // is first needed: an operation recorded on it, an optimizer step, a penalty, a fit's start.
    // (Never on a gradient sink, whose value stays empty.)
    void make_gradient() {
        if (!lacks_gradient()) return;
        Matrix zeros = Matrix::Zero(value.rows(), value.cols());
        grad.swap(zeros);
        grad_pending = false;
    }

    Matrix value;
    // Has value's shape while requires_grad is set (a parameter's: once made, see make_gradient);
    // otherwise stale storage that may be reused.
    Matrix grad;
    bool requires_grad;
    // Set by Graph::allocate_pending, on a shard's gradient sinks before each batch and on the
    // parameters after each optimizer step: grad has the tensor's shape but holds nothing yet and
    // stands for zero. The first gradient step to reach it assigns its contribution instead of
    // adding it (or, when that step only adds, settle_gradient() zeroes it first).
    bool grad_pending = false;
    // A weight matrix (not a bias row or a per-feature scale): what a regularizer told to spare
    // biases still penalises.
    bool is_weight = false;
};

}  // namespace quillmere::core
