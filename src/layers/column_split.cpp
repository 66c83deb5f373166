/*
 * Divides an input's columns into those replaced by vectors and those passed through, and builds
 * the joined output. The constructor settles both column lists and the output width once, and
 * assemble, its backward and the width checks all rely on them. assemble expects the caller to
 * have filled the embedded block already, one row per input row. assemble_backward undoes the join
 * by adding each part of the output's gradient to the tensor it came from.
 */
#include "layers/column_split.hpp"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace quillmere::layers {

namespace {

// Takes the value in 64 bits so that one too large for 32 bits is reported as given instead of
// being narrowed first.
std::int32_t checked(const char* kind, const char* name, std::int64_t value) {
    if (value < 0 || value > std::numeric_limits<std::int32_t>::max()) {
        throw std::invalid_argument(std::string(kind) + " " + name +
                                    " must lie in 0 .. 2147483647, got " + std::to_string(value) +
                                    ".");
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace

// With input_size 5, columns 3, 1 and width 4, columns_ is 3, 1, passed_ is 0, 2, 4 and the output
// has 3 + 2 * 4 = 11 columns.
ColumnSplit::ColumnSplit(const char* kind, std::int64_t input_size,
                         const core::IntegerList& columns, std::int64_t width)
    : input_size_(checked(kind, "input_size", input_size)), width_(checked(kind, "width", width)) {
    if (columns.empty()) {
        throw std::invalid_argument(std::string(kind) + " needs at least one column.");
    }
    // The flags serve twice: they reveal a repeated column here and pick out the passed columns
    // below. An input_size of 0 leaves no valid column, so the first one listed is refused.
    std::vector<bool> listed(static_cast<std::size_t>(input_size_), false);
    for (const std::int64_t column : columns) {
        if (column < 0 || column >= input_size_) {
            throw std::invalid_argument(std::string(kind) + " column " + std::to_string(column) +
                                        " is outside the input's 0 .. " +
                                        std::to_string(std::int64_t{input_size_} - 1) + ".");
        }
        if (listed[static_cast<std::size_t>(column)]) {
            throw std::invalid_argument(std::string(kind) + " lists column " +
                                        std::to_string(column) + " twice.");
        }
        listed[static_cast<std::size_t>(column)] = true;
        columns_.push_back(static_cast<std::int32_t>(column));
    }
    for (std::int32_t c = 0; c < input_size_; ++c) {
        if (!listed[static_cast<std::size_t>(c)]) passed_.push_back(c);
    }
    // Listed columns are distinct, so their count is at most input_size. The product of two values
    // below 2^31 stays within 64 bits, and checked_count then sees the true width.
    const std::int64_t out = static_cast<std::int64_t>(passed_.size()) +
                             static_cast<std::int64_t>(columns_.size()) * width_;
    output_size_ = core::checked_count(out, (std::string(kind) + "'s output width").c_str());
}

Eigen::Index ColumnSplit::output_width(Eigen::Index width, core::WidthWalk& walk,
                                       const char* layer) const {
    walk.require(width, input_size_, layer);
    return output_size_;
}

void ColumnSplit::require_input(const core::Tensor& x, const char* layer) const {
    if (x.value.cols() != input_size_) {
        throw std::invalid_argument(core::WidthWalk::mismatch(layer, x.value.cols(), input_size_));
    }
}

void require_values(const char* kind, const core::Matrix& values, Eigen::Index rows,
                    Eigen::Index cols, const char* what) {
    if (values.rows() != rows || values.cols() != cols) {
        throw std::invalid_argument(std::string(kind) + " " + what + " must have shape " +
                                    core::shape_text(rows, cols) + ", got " +
                                    core::shape_text(values.rows(), values.cols()) + ".");
    }
    if (!values.allFinite()) {
        throw std::invalid_argument(std::string(kind) + " " + what +
                                    " must hold finite numbers only.");
    }
}

// Any earlier gradient is dropped along with the old values, since it belonged to them and might
// have another shape.
void adopt_values(core::Tensor& parameter, core::Matrix&& values) {
    parameter.value = std::move(values);
    parameter.grad = core::Matrix();
    parameter.grad_pending = false;
}

core::Tensor* ColumnSplit::assemble(core::Graph& graph, core::Tensor* x,
                                    core::Tensor* embedded) const {
    // The result needs a gradient if either operand does. Commonly x is plain data while the
    // embedded block leads back to a trained table.
    const bool needs_grad = graph.records(*x, *embedded);
    const auto rows = static_cast<std::int32_t>(x->value.rows());
    core::Tensor* out = graph.allocate_pending(rows, output_size_, needs_grad);
    const auto passed = static_cast<Eigen::Index>(passed_.size());
    const Eigen::Index embedded_cols = embedded->value.cols();
    core::split_rows(rows, output_size_, [&](Eigen::Index first, Eigen::Index count) {
        for (Eigen::Index i = first; i < first + count; ++i) {
            // Indexing from the row's first element relies on the matrix storing each row
            // contiguously.
            const float* in = x->value.row(i).data();
            float* o = out->value.row(i).data();
            for (Eigen::Index k = 0; k < passed; ++k)
                o[k] = in[passed_[static_cast<std::size_t>(k)]];
            // embedded must hold count() * width() columns, so that this block ends exactly at
            // output_size_. In the constructor's example it fills columns 3 to 10.
            out->value.row(i).segment(passed, embedded_cols) = embedded->value.row(i);
        }
    });
    if (needs_grad) {
        core::OpRecord op{&assemble_backward, x, embedded, out};
        // The backward reads passed_ through this pointer, so the split, and the layer holding it,
        // must still exist then.
        op.context = this;
        graph.record(op);
    }
    return out;
}

void ColumnSplit::assemble_backward(const core::OpRecord& record) {
    // dX[:, passed[k]] += dY[:, k];  dE += dY[:, passed:]
    const auto& split = *static_cast<const ColumnSplit*>(record.context);
    const core::Matrix& dy = record.output->grad;
    const auto passed = static_cast<Eigen::Index>(split.passed_.size());
    core::Tensor& x = *record.input;
    core::Tensor& embedded = *record.operand;
    // Either operand may do without a gradient, so each is tested by itself. Gradients are added,
    // not assigned, because a tensor used in several places collects a share from each.
    if (x.requires_grad) {
        for (Eigen::Index i = 0; i < dy.rows(); ++i) {
            for (Eigen::Index k = 0; k < passed; ++k) {
                x.grad(i, split.passed_[static_cast<std::size_t>(k)]) += dy(i, k);
            }
        }
    }
    if (embedded.requires_grad) {
        // The embedded columns are the last ones of the output, so counting from the right by
        // embedded's width starts exactly after the passed columns.
        embedded.grad += dy.rightCols(embedded.value.cols());
    }
}

}  // namespace quillmere::layers
