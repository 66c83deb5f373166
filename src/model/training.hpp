#pragma once
// EpochTrainer: the working state of one fit call -- its graph and its sample order -- and one
// epoch of mini-batch training over the caller's arrays.
//
// The samples are never copied as a whole: each epoch shuffles the sample order, and every batch
// gathers its rows straight from X and y by their shuffled positions. The rows and their order are
// those of a reordered copy, so the results are the same to the bit, while the memory a fit needs
// beyond its inputs is one int32 per sample plus a few batches. A sparse X is gathered the same
// way, each row written out densely into the batch's input: the same inputs as its dense twin, so
// the same bits, without ever holding more of it densely than a batch.

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/graph.hpp"
#include "core/interruption.hpp"
#include "core/loss.hpp"
#include "core/optimizer.hpp"
#include "core/random.hpp"
#include "core/regularizer.hpp"
#include "kernels/round_threads.hpp"
#include "model/fit_settings.hpp"
#include "layers/sequential.hpp"

namespace quillmere::core {

// The rows a fit trains on: a dense matrix, or a sparse one whose rows each batch writes out
// densely into its own input as it gathers them, so a sparse X is never densified beyond a batch.
// Both views are borrowed.
class TrainingRows {
public:
    TrainingRows(const MatrixView& dense)  // NOLINT: a dense X converts implicitly
        : dense_(&dense), rows_(dense.rows()), cols_(dense.cols()) {}
    explicit TrainingRows(const SparseRowsView& sparse)
        : sparse_(&sparse), rows_(sparse.rows), cols_(sparse.cols) {}

    Eigen::Index rows() const { return rows_; }
    Eigen::Index cols() const { return cols_; }
    const MatrixView* dense() const { return dense_; }
    const SparseRowsView* sparse() const { return sparse_; }

private:
    const MatrixView* dense_ = nullptr;
    const SparseRowsView* sparse_ = nullptr;
    Eigen::Index rows_;
    Eigen::Index cols_;
};

class EpochTrainer {
public:
    // Everything is borrowed and must outlive the trainer; params is the optimizer's own list
    // (the one its step_and_clear passes over); X and y have the same row count, which
    // fits in 32 bits, and batch_size >= 1. The fit's generator shuffles, and layers that draw
    // while training draw from it too. sample_weight (null: none) has one checked weight per row;
    // a batch leaves out its rows of weight 0, and a batch left without rows is skipped.
    EpochTrainer(layers::Sequential& layers, Loss& loss, Regularizer* regularizer,
                 Optimizer& optimizer, const std::vector<Tensor*>& params, TrainingRows X,
                 const MatrixView& y, std::int32_t batch_size, CallGenerator& generator,
                 const float* sample_weight = nullptr, bool shuffle = true,
                 EpochLoss epoch_loss = EpochLoss::BatchMean);

    // Shuffles the sample order (one logical draw; none when not shuffling) and trains on every
    // batch in turn; returns the epoch loss the trainer was made for from the batch losses (each
    // with the regularizer's penalty), NaN when there are no samples. Checks `poll` before every
    // batch: when it throws, the parameters and the optimizer are those after the last completed
    // step, and the trainer may only be destroyed.
    float run_epoch(InterruptionPoll& poll);

    // A batch of at least 2 x shard_rows rows of a model whose layers all train their rows apart,
    // with at most max_shard_parameters trained elements, is trained as up to max_shards shards
    // of consecutive rows, each with its own graph and its own share of the parameters'
    // gradients: the shards run at once on the engine's threads, each keeping its rows in its
    // thread's cache through the forward and backward passes, where splitting each product and
    // pass of a batch this small hands its rows from core to core many times a step. The shares
    // are added pairwise over a fixed tree of the shards (ShareTree), each thread first adding up
    // those of its own block. How a batch is cut and added up depends on its row count alone, so
    // every thread count gives the same bits. How many threads take the blocks is chosen by
    // timing the full batches (RoundThreads): a tiny model's shards take less than their
    // hand-offs, and fewer threads than the engine may use train them faster. Shards of at least
    // timed_shard_work multiply-adds take every thread, untimed: their arithmetic outweighs a
    // hand-off even on a loaded host, where timing could only mistake noise for a slower count.
    static constexpr std::int32_t shard_rows = 64;
    static constexpr double timed_shard_work = 1 << 22;
    static constexpr int max_shards = 16;
    static constexpr Eigen::Index max_shard_parameters = Eigen::Index{1} << 18;
    // The shards a batch of `rows` rows is trained in.
    int shards_for(std::int32_t rows) const;

private:
    // One optimizer step on the rows at shuffled positions start .. start + rows - 1 (those of
    // weight above 0); adds the batch loss, then the penalty, to loss_sum, and both together times
    // the batch's given rows to row_weighted_sum. False when no row was left to train on (nothing
    // changed).
    bool train_batch(std::int32_t start, std::int32_t rows, float& loss_sum,
                     double& row_weighted_sum);
    // Asks the processor to fetch the rows at shuffled positions start .. start + rows - 1 while
    // the batch before them trains.
    void prefetch_batch(std::int64_t start, std::int64_t rows) const;
    // Forward, loss and backward of `rows` rows (samples at `samples`, the first weights at
    // `weights`, or null) on `graph`; returns the loss's unfinished share (Loss::compute_rows).
    float train_rows(Graph& graph, const std::int32_t* samples, std::int32_t rows,
                     const float* weights, float total_weight);
    // Sets every trained parameter's gradient to 0 and every share pending: after a failed step.
    void clear_gradients();

    layers::Sequential& layers_;
    Loss& loss_;
    Regularizer* regularizer_;
    Optimizer& optimizer_;
    const std::vector<Tensor*>& params_;
    TrainingRows X_;
    const MatrixView& y_;
    std::int32_t batch_size_;
    CallGenerator& generator_;
    const float* sample_weight_;
    bool shuffle_;
    EpochLoss epoch_loss_;
    std::vector<float> batch_weights_;
    std::vector<GradientTerm> terms_;  // the regularizer's gradient terms, per parameter
    // Full batches run on graph_, shorter ones (the last of an epoch, batches that lost rows of
    // weight 0) on short_graph_: each keeps its own tensors, so the short batch at the end of every
    // epoch replaces no storage, neither its own nor, on the next epoch, that of the full batches.
    Graph graph_;
    Graph short_graph_;
    // Sharded batches: graph_ (or short_graph_) trains the first shard, into the parameters' own
    // gradients; shard s > 0 trains on shard_graphs_[s - 1] (short_shard_graphs_) into the sinks
    // sinks_[s - 1], whose tensors share_lists_[s - 1] lists in parameter order.
    bool rows_apart_ = false;
    bool timed_shards_ = false;  // whether the shards' thread count is chosen by timing
    // The rows each sample has in the model's output: an ensemble's member count, else 1.
    std::int32_t members_ = 1;
    std::deque<Graph> shard_graphs_;
    std::deque<Graph> short_shard_graphs_;
    std::deque<Tensor> sink_tensors_;
    std::vector<GradientSinks> sinks_;
    std::vector<std::vector<Tensor*>> share_lists_;
    ShareTree share_tree_;
    // The threads that train a full batch's shards (the others use its choice too, untimed).
    RoundThreads shard_threads_;
    std::array<float, max_shards> shard_losses_{};
    // The samples of a weighted batch that are trained (weight above 0), in order.
    std::vector<std::int32_t> kept_samples_;
    // Between epochs: the position each sample goes to. During an epoch: the sample at each
    // position (the same storage, inverted in place and back).
    std::vector<std::int32_t> order_;
};

}  // namespace quillmere::core
