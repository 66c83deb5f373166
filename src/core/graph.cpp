#include "core/graph.hpp"

#include "kernels/products.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace quillmere::core {

int pass_threads(Eigen::Index elements) {
    // Measured on 2 cores: a 1024 x 1024 pass gains from a second thread, a 256 x 256 one does not.
    constexpr Eigen::Index split_size = Eigen::Index{1} << 15;
    // A share of a pass of fewer elements takes less time than a round of the helpers costs once
    // every share's rows come from another core's cache (docs/design-figures.md): on 15 cores
    // W2's 256 x 256 passes in 15 shares of 17 rows made its step slower than on 4.
    constexpr Eigen::Index min_elements_per_thread = Eigen::Index{1} << 14;
    if (elements < split_size) return 1;
    return static_cast<int>(
        std::min<Eigen::Index>(engine_threads(), elements / min_elements_per_thread));
}

void ForwardContext::require_training() const {
    if (generator_ == nullptr) {
        throw std::logic_error("A forward pass for inference draws nothing from a generator.");
    }
}

Graph::Graph(bool grad_enabled, ForwardContext context)
    : grad_enabled_(grad_enabled), context_(context) {
    // A graph that never records needs no record storage (predict builds one per call).
    if (grad_enabled_) ops_.reserve(reserved_records);
}

Tensor* Graph::allocate(std::int32_t rows, std::int32_t cols, bool requires_grad) {
    return allocate(rows, cols, requires_grad, true);
}

Tensor* Graph::allocate_pending(std::int32_t rows, std::int32_t cols, bool requires_grad) {
    return allocate(rows, cols, requires_grad, false);
}

Tensor* Graph::allocate(std::int32_t rows, std::int32_t cols, bool requires_grad, bool zero_grad) {
    if (rows < 0 || cols < 0) {
        throw std::invalid_argument("Tensor shape " + std::to_string(rows) + " x " +
                                    std::to_string(cols) + " has a negative count.");
    }
    const bool needs_grad = grad_enabled_ && requires_grad;
    if (cursor_ < pool_.size()) {
        Tensor& tensor = pool_[cursor_];
        // A failed allocation leaves the tensor empty and not requiring a gradient: a shape
        // that the next allocation of this slot replaces, never freed storage.
        tensor.requires_grad = false;
        tensor.grad_pending = false;
        reshape(tensor.value, rows, cols);
        if (needs_grad) {
            reshape(tensor.grad, rows, cols);
            if (zero_grad) tensor.grad.setZero();
        }
        tensor.requires_grad = needs_grad;
    } else {
        pool_.emplace_back(Matrix(rows, cols), needs_grad);
    }
    Tensor& tensor = pool_[cursor_];
    tensor.grad_pending = needs_grad && !zero_grad;
    ++cursor_;
    return &tensor;
}

namespace {

void settle(Tensor* tensor) {
    if (tensor != nullptr) tensor->settle_gradient();
}

// The first entry of a list sorted by tensor whose tensor is not below `of`.
template <typename Entries>
auto entry_at(Entries& entries, const Tensor* of) {
    return std::lower_bound(entries.begin(), entries.end(), of,
                            [](const auto& entry, const Tensor* t) { return entry.first < t; });
}

}  // namespace

void GradientSinks::add(const Tensor* of, Tensor* sink) {
    const auto at = entry_at(sinks_, of);
    if (at != sinks_.end() && at->first == of) {
        at->second = sink;
    } else {
        sinks_.insert(at, {of, sink});
    }
}

Tensor* GradientSinks::sink_for(Tensor* t) const {
    const auto at = entry_at(sinks_, t);
    return at != sinks_.end() && at->first == t ? at->second : t;
}

void Graph::backward() {
    for (auto op = ops_.rbegin(); op != ops_.rend(); ++op) {
        if (!op->assigns_pending) {
            settle(op->input);
            settle(op->operand_gradient());
            settle(op->bias_gradient());
        }
        op->backward();
    }
}

void Graph::record(const OpRecord& op) {
    // A sink has a gradient of its own, and its value is empty.
    if (op.input != nullptr) op.input->make_gradient();
    if (op.operand != nullptr && op.operand_sink == nullptr) op.operand->make_gradient();
    if (op.bias != nullptr && op.bias_sink == nullptr) op.bias->make_gradient();
    ops_.push_back(op);
}

std::size_t Graph::pool_bytes() const {
    std::size_t bytes = 0;
    for (const Tensor& tensor : pool_) {
        bytes += sizeof(float) * static_cast<std::size_t>(tensor.value.size() + tensor.grad.size());
    }
    return bytes;
}

void Graph::reset() {
    ops_.clear();
    cursor_ = 0;
}

// Each operation: the requires-grad rule, a pooled result, every element overwritten, and a record
// only when a gradient is needed.

Tensor* Graph::matmul(Tensor* a, Tensor* b) {
    const bool needs_grad = records(*a, *b);
    Tensor* out = allocate(static_cast<std::int32_t>(a->value.rows()),
                           static_cast<std::int32_t>(b->value.cols()), needs_grad);
    product_into(out->value, a->value, b->value, false);
    if (needs_grad) {
        OpRecord op{&matmul_backward, a, b, out};
        op.operand_sink = sink_of(b);
        record(op);
    }
    return out;
}

Tensor* Graph::affine(Tensor* x, Tensor* w, Tensor* bias) {
    const bool needs_grad = grad_enabled_ && (x->requires_grad || w->requires_grad ||
                                              (bias != nullptr && bias->requires_grad));
    Tensor* out = allocate_pending(static_cast<std::int32_t>(x->value.rows()),
                                   static_cast<std::int32_t>(w->value.cols()), needs_grad);
    // The bias joins each task's rows on the thread that computed them, while they are in its
    // cache; a product that is not split adds it in a pass of its own, split as any other.
    Matrix& value = out->value;
    const auto add_bias_rows = [&](Eigen::Index first, Eigen::Index count) {
        if (bias == nullptr) return;
        split_rows(count, value.cols(), [&](Eigen::Index from, Eigen::Index rows) {
            value.middleRows(first + from, rows).rowwise() += bias->value.row(0);
        });
    };
    product_tasks(value, x->value, w->value, false,
                  product_threads(value.rows(), value.cols(), x->value.cols()), add_bias_rows);
    if (needs_grad) {
        OpRecord op{&affine_backward, x, w, out, 0.0f, nullptr, bias, true};
        op.operand_sink = sink_of(w);
        op.bias_sink = sink_of(bias);
        record(op);
    }
    return out;
}

void Graph::affine_backward(const OpRecord& record) {
    // db += column sums of dY; dX (assigned while pending) and dW as the product's.
    // A pending gradient (the input's; a shard's share of the weights' and the bias's) is
    // assigned: its first contribution needs no zeroed storage to add to.
    const Matrix& out_grad = record.output->grad;
    Tensor* bias = record.bias_gradient();  // null for a product alone
    Tensor& weight_grad = *record.operand_gradient();
    const bool bias_adds = bias != nullptr && !bias->grad_pending;
    const bool weights_add = !weight_grad.grad_pending;
    const auto add_bias_grad = [&] {
        if (bias == nullptr || !bias->requires_grad) return;
        if (bias_adds) {
            bias->grad += out_grad.colwise().sum();
        } else {
            bias->grad = out_grad.colwise().sum();
        }
    };
    if (bias != nullptr) bias->grad_pending = false;
    weight_grad.grad_pending = false;
    Tensor& in = *record.input;
    const Matrix& weights = record.operand->value;
    if (in.requires_grad && weight_grad.requires_grad) {
        // dX, dW and db read dY and write apart: one round of the helpers for all three.
        product_pair(in.grad, out_grad, weights.transpose(), !in.grad_pending, weight_grad.grad,
                     in.value.transpose(), out_grad, weights_add, add_bias_grad);
        in.grad_pending = false;
        return;
    }
    if (weight_grad.requires_grad && !in.requires_grad) {
        // A first layer: the weight gradient's round takes the bias gradient as one more task.
        product_with(weight_grad.grad, in.value.transpose(), out_grad, weights_add, add_bias_grad);
        return;
    }
    add_bias_grad();
    if (in.requires_grad) {
        product_into(in.grad, out_grad, weights.transpose(), !in.grad_pending);
        in.grad_pending = false;
    }
    if (weight_grad.requires_grad) {
        product_into(weight_grad.grad, in.value.transpose(), out_grad, weights_add);
    }
}

void Graph::matmul_backward(const OpRecord& record) {
    // dX += dY·Wᵀ; dW += Xᵀ·dY -- transposed operands are views, products add in place.
    Tensor& in = *record.input;
    const Matrix& weights = record.operand->value;
    Tensor& weight_grad = *record.operand_gradient();
    const Matrix& out_grad = record.output->grad;
    if (in.requires_grad && weight_grad.requires_grad) {
        product_pair(in.grad, out_grad, weights.transpose(), true, weight_grad.grad,
                     in.value.transpose(), out_grad, true, [] {});
        return;
    }
    if (in.requires_grad) product_into(in.grad, out_grad, weights.transpose(), true);
    if (weight_grad.requires_grad)
        product_into(weight_grad.grad, in.value.transpose(), out_grad, true);
}

Tensor* Graph::add_bias(Tensor* x, Tensor* bias) {
    const bool needs_grad = records(*x, *bias);
    Tensor* out = allocate_like(*x, needs_grad);
    out->value.noalias() = x->value.rowwise() + bias->value.row(0);
    if (needs_grad) {
        OpRecord op{&add_bias_backward, x, bias, out};
        op.operand_sink = sink_of(bias);
        record(op);
    }
    return out;
}

void Graph::add_bias_backward(const OpRecord& record) {
    // dX += dY; db += column sums of dY
    const Matrix& out_grad = record.output->grad;
    if (record.input->requires_grad) record.input->grad += out_grad;
    Tensor& bias_grad = *record.operand_gradient();
    if (bias_grad.requires_grad) bias_grad.grad += out_grad.colwise().sum();
}

}  // namespace quillmere::core
