#pragma once
// Graph: the tensors of one fit or predict call and the record (tape) of the operations that need
// a gradient.
//
// The pool hands out its tensors in order and a reset makes all of them free again, so the k-th
// allocation after every reset gets the same tensor as the k-th before it: from the second
// mini-batch on, training creates no tensors and replaces storage only when a shape changes.
// The operations write their results straight into pooled tensors and append a record only when
// the graph records and an operand requires a gradient. backward() walks the record last to first,
// adding (never assigning) each record's contributions into its operands' gradients.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/tensor.hpp"

namespace quillmere::core {

enum class OpKind : std::int32_t { MatMul = 0, AddBias = 1, ReLU = 2, LeakyReLU = 3 };

struct OpRecord {
    OpKind kind;
    Tensor* input;
    Tensor* operand;  // weights for MatMul, the bias row for AddBias, null otherwise
    Tensor* output;
    float scalar;     // the slope for LeakyReLU, 0 otherwise

    // Adds this operation's contributions to the gradients of input, then operand.
    void backward() const;
};

class Graph {
public:
    // A recording graph reserves room for reserved_records records up front.
    explicit Graph(bool grad_enabled);
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;

    // The next pooled tensor, shaped rows x cols with undefined contents that the caller overwrites.
    // Its gradient is zeroed (and sized) only when one is requested and the graph records; a reused
    // tensor handed out without one keeps its old gradient untouched. Negative counts throw
    // std::invalid_argument before anything changes; an impossible size throws std::bad_alloc.
    Tensor* allocate(std::int32_t rows, std::int32_t cols, bool requires_grad);

    void record(const OpRecord& op) { ops_.push_back(op); }
    void backward();
    // Empties the record (keeping its storage) and makes every pooled tensor free again.
    void reset();

    // a x b; the callers guarantee a's columns equal b's rows.
    Tensor* matmul(Tensor* a, Tensor* b);
    // x with the one-row bias added to every row; the callers guarantee equal column counts.
    Tensor* add_bias(Tensor* x, Tensor* bias);
    Tensor* relu(Tensor* x);
    Tensor* leaky_relu(Tensor* x, float alpha);

    std::size_t pool_size() const { return pool_.size(); }
    std::size_t cursor() const { return cursor_; }
    const std::vector<OpRecord>& ops() const { return ops_; }

    static constexpr std::size_t reserved_records = 10000;

private:
    std::deque<Tensor> pool_;  // a deque never moves its elements, so tensor pointers stay valid
    std::size_t cursor_ = 0;
    std::vector<OpRecord> ops_;
    bool grad_enabled_;
};

// Narrows a 64-bit row or column count to the graph's 32-bit counts; std::length_error when it
// does not fit.
std::int32_t checked_count(std::int64_t count, const char* what);

}  // namespace quillmere::core
