#pragma once
// Graph: the tensors of one fit or predict call, the record (tape) of the operations that need a
// gradient, and what the call runs its forward passes for (ForwardContext).
//
// The pool hands out its tensors in order and a reset makes all of them free again, so the k-th
// allocation after every reset gets the same tensor as the k-th before it: from the second
// mini-batch on, training creates no tensors and replaces storage only when a shape changes.
// Operations write their results straight into pooled tensors and append a record only when the
// graph records and an operand requires a gradient. backward() walks the record last to first,
// adding (never assigning) each record's contributions into its operands' gradients -- except
// that a gradient nothing has reached yet may be left unzeroed at allocation and assigned by the
// first step that reaches it (Tensor::grad_pending), which gives the same sums without the pass
// that zeroes it.
//
// The record is open: an operation is any function that computes its result into a pooled tensor
// and records a plain function pointer to its own backward step, with its operands and, when it
// needs more, a context pointer of its own (a layer, its settings). So an operation's forward and
// backward live together in the files of the kind that defines it, and a record costs no
// allocation. The products and the bias row are here because every kind with weights needs them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "kernels/parallel.hpp"
#include "core/random.hpp"
#include "kernels/tensor.hpp"

namespace quillmere::core {

struct OpRecord {
    // Adds the operation's contributions to the gradients of its operands that require one.
    using Backward = void (*)(const OpRecord& record);

    Backward backward_fn;
    Tensor* input;
    Tensor* operand;  // a second operand (weights, a bias row), or null
    Tensor* output;
    float scalar = 0.0f;            // one setting of the operation (a slope), when it has one
    const void* context = nullptr;  // anything else its backward step reads; outlives the record
    Tensor* bias = nullptr;         // a bias row added to the output, when the operation has one
    // Its backward step assigns (rather than adds to) an operand gradient that is still pending
    // (Tensor::grad_pending); for every other record the graph zeroes such a gradient first.
    bool assigns_pending = false;
    // Where the gradients of operand and bias go, when not into their own (see GradientSinks).
    Tensor* operand_sink = nullptr;
    Tensor* bias_sink = nullptr;

    void backward() const { backward_fn(*this); }
    // The tensors whose grad receives the operand's and the bias's gradients.
    Tensor* operand_gradient() const { return operand_sink != nullptr ? operand_sink : operand; }
    Tensor* bias_gradient() const { return bias_sink != nullptr ? bias_sink : bias; }
};

// Tensors of a graph's own that take the gradients of some others (a model's parameters) in
// their place: a block of a batch trained beside the others adds its share of each parameter's
// gradient into a sink of its own, and the shares are added up in a fixed order afterwards, so
// the sums do not depend on which blocks ran at the same time. A sink has its tensor's shape and
// requires_grad, and its value is never read.
class GradientSinks {
public:
    // Gives `of` the sink `sink`; replaces an earlier one.
    void add(const Tensor* of, Tensor* sink);
    // The tensor whose grad takes t's gradient: its sink, or t itself.
    Tensor* sink_for(Tensor* t) const;

private:
    std::vector<std::pair<const Tensor*, Tensor*>> sinks_;  // sorted by the first pointer
};

// What a forward pass runs for. Training: inside fit, on the batches, where layers such as a
// dropout may draw from the generator of the fit (the shared one, or the fit's own with seed=).
// Inference: predict and the validation loss, which draw nothing.
class ForwardContext {
public:
    static ForwardContext inference() { return ForwardContext(nullptr); }
    static ForwardContext training(CallGenerator& generator) { return ForwardContext(&generator); }

    bool training() const { return generator_ != nullptr; }
    // Runs draw(std::mt19937&) as one logical draw from the call's generator. Only while
    // training: inference never draws (std::logic_error).
    template <typename Draw>
    void draw(Draw&& draw) const {
        require_training();
        generator_->draw(std::forward<Draw>(draw));
    }

private:
    explicit ForwardContext(CallGenerator* generator) : generator_(generator) {}
    void require_training() const;

    CallGenerator* generator_;
};

// The threads an element-wise pass over `elements` elements is split over: the engine's threads
// for a pass large enough to pay for waking them, else 1.
int pass_threads(Eigen::Index elements);

// Runs body(first, count) on blocks of consecutive rows that together cover rows 0 .. rows - 1
// once: on pass_threads(rows x cols) threads, in one call when that is 1. For passes that
// compute each element on its own, so the partition never changes a result.
template <typename Body>
void split_rows(Eigen::Index rows, Eigen::Index cols, const Body& body) {
    const int threads = pass_threads(rows * cols);
    const auto blocks = static_cast<int>(std::min<Eigen::Index>(threads, rows));
    if (blocks <= 1) {
        body(Eigen::Index{0}, rows);
        return;
    }
    const auto block = [&](int b) {
        const Eigen::Index first = rows * b / blocks;
        body(first, rows * (b + 1) / blocks - first);
    };
    // One captured pointer, which std::function holds without allocating.
    run_tasks(blocks, blocks, [task = &block](int b) { (*task)(b); });
}

class Graph {
public:
    // A recording graph reserves room for reserved_records records up front. The context says
    // what its forward passes are for (inference unless given).
    explicit Graph(bool grad_enabled, ForwardContext context = ForwardContext::inference());
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;

    // The next pooled tensor, shaped rows x cols with undefined contents that the caller overwrites.
    // Its gradient is zeroed (and sized) only when one is requested and the graph records; a reused
    // tensor handed out without one keeps its old gradient untouched. Negative counts throw
    // std::invalid_argument before anything changes; an impossible size throws std::bad_alloc.
    Tensor* allocate(std::int32_t rows, std::int32_t cols, bool requires_grad);
    // The same, except that a requested gradient is only sized and marked pending, not zeroed:
    // for a result whose gradient steps assign (see Tensor::grad_pending).
    Tensor* allocate_pending(std::int32_t rows, std::int32_t cols, bool requires_grad);
    // A pooled tensor of x's shape.
    Tensor* allocate_like(const Tensor& x, bool requires_grad) {
        return allocate(static_cast<std::int32_t>(x.value.rows()),
                        static_cast<std::int32_t>(x.value.cols()), requires_grad);
    }

    // Whether an operation on these operands needs a gradient, and so a record.
    bool records(const Tensor& operand) const { return grad_enabled_ && operand.requires_grad; }
    bool records(const Tensor& a, const Tensor& b) const {
        return grad_enabled_ && (a.requires_grad || b.requires_grad);
    }
    // Appends op; the tensors whose gradients it reaches get their storage first if they have
    // none yet (a parameter before its first training, see Tensor::make_gradient).
    void record(const OpRecord& op);
    void backward();
    // Empties the record (keeping its storage) and makes every pooled tensor free again.
    void reset();

    const ForwardContext& context() const { return context_; }
    // From now on, gradients of tensors that have a sink in `sinks` (borrowed; null: none) go to
    // their sinks.
    void send_gradients(const GradientSinks* sinks) { sinks_ = sinks; }

    // a x b; the callers guarantee a's columns equal b's rows.
    Tensor* matmul(Tensor* a, Tensor* b);
    // x with the one-row bias added to every row; the callers guarantee equal column counts.
    Tensor* add_bias(Tensor* x, Tensor* bias);
    // x·w + bias in one tensor: the product, then the bias row added to it in place, so every
    // element gets the same float operations as add_bias(matmul(x, w), bias) without the second
    // tensor and its gradient pass. One record gives db, dX and dW.
    Tensor* affine(Tensor* x, Tensor* w, Tensor* bias);
    // x·w alone, with affine's gradient steps (which assign a pending input gradient): a product
    // whose result and input gradients need no zeroed storage, unlike matmul's.
    Tensor* product(Tensor* x, Tensor* w) { return affine(x, w, nullptr); }
    static void matmul_backward(const OpRecord& record);
    static void add_bias_backward(const OpRecord& record);
    static void affine_backward(const OpRecord& record);

    std::size_t pool_size() const { return pool_.size(); }
    // The bytes the pooled tensors' values and gradients hold.
    std::size_t pool_bytes() const;
    std::size_t cursor() const { return cursor_; }
    const std::vector<OpRecord>& ops() const { return ops_; }

    static constexpr std::size_t reserved_records = 10000;

    // t's sink on this graph, or null where its gradient goes to t itself: what a record puts in
    // operand_sink or bias_sink for a parameter operand.
    Tensor* sink_of(Tensor* t) const {
        if (sinks_ == nullptr || t == nullptr) return nullptr;
        Tensor* sink = sinks_->sink_for(t);
        return sink != t ? sink : nullptr;
    }

private:
    Tensor* allocate(std::int32_t rows, std::int32_t cols, bool requires_grad, bool zero_grad);

    std::deque<Tensor> pool_;  // a deque never moves its elements, so tensor pointers stay valid
    std::size_t cursor_ = 0;
    std::vector<OpRecord> ops_;
    bool grad_enabled_;
    ForwardContext context_;
    const GradientSinks* sinks_ = nullptr;
};

}  // namespace quillmere::core
