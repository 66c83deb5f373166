#pragma once
// The row blocks predict, loss and the validation loss run in, and the per-thread graph predict
// keeps from call to call.

#include <algorithm>
#include <cstdint>
#include <memory>

#include <Eigen/Core>

#include "core/graph.hpp"
#include "core/interruption.hpp"
#include "core/layer.hpp"
#include "kernels/products.hpp"
#include "model/model.hpp"

namespace quillmere::core {

// Inputs of Model::predict_split_rows rows or more run block of rows by block of rows, so the
// intermediate results take the memory of one block rather than of the whole input. Rows are
// independent and blocks start on multiples of the products' row alignment, so every row's result
// is its one-pass result to the bit. The last block takes the remainder, so no block is short.
// An ensemble of `members` members runs blocks of about predict_block_rows / members samples
// (a multiple of the row alignment), so a block's rows for all its members take about the memory
// of a single model's block; the products then see each member's rows at other places than in
// one pass, so an ensemble's split predictions may differ from one pass's in the last bits (they
// depend on the row count alone, never on the threads).
struct RowBlocks {
    Eigen::Index rows;
    std::int32_t members = 1;

    Eigen::Index block_rows() const {
        if (members == 1) return Model::predict_block_rows;
        return std::max<Eigen::Index>(Model::predict_block_rows / members / row_alignment, 1) *
               row_alignment;
    }
    Eigen::Index count() const {
        if (rows < 2 * block_rows()) return 1;
        return rows / block_rows();
    }
    Eigen::Index start(Eigen::Index block) const { return block * block_rows(); }
    Eigen::Index size(Eigen::Index block) const {
        return block + 1 == count() ? rows - start(block) : block_rows();
    }
};

// Each thread's graph for predict, kept from call to call: a call's tensors are then made once
// per thread rather than as fresh pages on every call (fresh tensors cost mostly page faults,
// and more from several threads at once; figures in docs/design-figures.md). A thread keeps at
// most kept_graph_bytes in it after a call, and only after a call that succeeded (keep): a call
// that throws (std::bad_alloc half-way through a block, an interruption) lets its graph go, so
// the next call starts from a fresh one and a failure never leaves a part-made graph, or the
// memory it took, behind. A predict started while the thread's graph is in use (from a signal
// handler run by the interruption poll) gets a graph of its own.
class PredictGraph {
public:
    PredictGraph();
    ~PredictGraph();
    PredictGraph(const PredictGraph&) = delete;
    PredictGraph& operator=(const PredictGraph&) = delete;

    Graph& graph() { return *graph_; }
    // The call is done with the graph and succeeded: the thread may keep it.
    void keep() { kept_ = true; }

private:
    std::unique_ptr<Graph> own_;
    Graph* graph_ = nullptr;
    bool kept_ = false;
};

// Runs a forward pass over X block by block (RowBlocks) and hands each block's output to
// `each(start, count, output)`, with `poll` checked before each block of a split input.
template <typename Each>
void for_each_row_block(Graph& graph, Layer& layers, const MatrixView& X, InterruptionPoll& poll,
                        Each&& each) {
    const RowBlocks blocks{X.rows(), row_copies_through(layers)};
    const auto cols = static_cast<std::int32_t>(X.cols());
    for (Eigen::Index block = 0; block < blocks.count(); ++block) {
        if (blocks.count() > 1) poll.check();
        const Eigen::Index start = blocks.start(block), count = blocks.size(block);
        Tensor* input = graph.allocate(static_cast<std::int32_t>(count), cols, false);
        input->value = X.middleRows(start, count);
        each(start, count, *layers.forward(graph, input));
        graph.reset();
    }
}

}  // namespace quillmere::core
