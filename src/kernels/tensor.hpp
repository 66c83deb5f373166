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

struct Tensor {
    // Takes the value over; a tensor that requires a gradient starts with a zero one of the same
    // shape, any other holds an empty gradient.
    Tensor(Matrix initial_value, bool needs_grad)
        : value(std::move(initial_value)), requires_grad(needs_grad) {
        if (requires_grad) {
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

    Matrix value;
    // Has value's shape while requires_grad is set; otherwise stale storage that may be reused.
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
