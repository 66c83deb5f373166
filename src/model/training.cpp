#include "model/training.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <numeric>

#include "kernels/float_packets.hpp"
#include "kernels/parallel.hpp"
#include "core/random.hpp"

namespace quillmere::core {

namespace {

// Turns a permutation into its inverse in place, following each cycle once; visited entries are
// marked by complementing them (every entry is below 2^31, so a complement is negative).
void invert_permutation(std::vector<std::int32_t>& p) {
    const auto n = static_cast<std::int32_t>(p.size());
    for (std::int32_t i = 0; i < n; ++i) {
        if (p[i] < 0) continue;
        std::int32_t previous = i;
        std::int32_t current = p[i];
        while (current != i) {
            const std::int32_t next = p[current];
            p[current] = ~previous;
            previous = current;
            current = next;
        }
        p[i] = ~previous;
    }
    for (std::int32_t& entry : p) entry = ~entry;
}

// A short copy without the call and size dispatch of memcpy: whole packets, the last one
// overlapping the one before where the count is not a multiple; element by element below one
// packet. (The empty asm statements keep the compiler from turning the loops back into a call.)
inline void copy_floats(const float* __restrict from, Eigen::Index count, float* __restrict to) {
    using namespace packets;
    if (count < packet) {
        for (Eigen::Index c = 0; c < count; ++c) {
            to[c] = from[c];
            asm("" ::: "memory");
        }
        return;
    }
    for (Eigen::Index c = 0; c + packet < count; c += packet) {
        pstoreu(to + c, ploadu<Packet>(from + c));
        asm("" ::: "memory");
    }
    pstoreu(to + count - packet, ploadu<Packet>(from + count - packet));
}

// Where the next batch's rows together take at most this many bytes, they are fetched into the
// cache while the batch before them trains: shuffled, they lie scattered over the data, and the
// gather waited for memory on every row (docs/design-figures.md). Larger batches
// would push the layers' own data out of the cache; their products outweigh the gather anyway.
constexpr std::size_t prefetched_bytes = 128 * 1024;

inline void prefetch_floats(const float* from, Eigen::Index count) {
#if defined(__GNUC__)
    constexpr std::size_t line = 64;
    const char* first = reinterpret_cast<const char*>(from);
    const char* end = first + sizeof(float) * static_cast<std::size_t>(count);
    for (const char* at = first; at < end; at += line) __builtin_prefetch(at);
    if (count > 0) __builtin_prefetch(end - 1);
#else
    (void)from;
    (void)count;
#endif
}

// The block counts worth timing for a batch of `shards` shards: each the fewest blocks that keep
// the largest at `per` shards, for every `per` from all of them down to 1 (4 shards: 1, 2, 4;
// three blocks of 4 would take as long as two).
std::vector<int> block_counts(int shards) {
    std::vector<int> counts;
    for (int per = shards; per >= 1; --per) {
        const int blocks = (shards + per - 1) / per;
        if (counts.empty() || counts.back() != blocks) counts.push_back(blocks);
    }
    return counts;
}

Eigen::Index trained_elements(const std::vector<Tensor*>& params) {
    Eigen::Index trained = 0;
    for (const Tensor* tensor : params) {
        if (tensor->requires_grad) trained += tensor->value.size();
    }
    return trained;
}

}  // namespace

EpochTrainer::EpochTrainer(layers::Sequential& layers, Loss& loss, Regularizer* regularizer,
                           Optimizer& optimizer, const std::vector<Tensor*>& params, TrainingRows X,
                           const MatrixView& y, std::int32_t batch_size, CallGenerator& generator,
                           const float* sample_weight, bool shuffle, EpochLoss epoch_loss)
    : layers_(layers),
      loss_(loss),
      regularizer_(regularizer),
      optimizer_(optimizer),
      params_(params),
      X_(X),
      y_(y),
      batch_size_(batch_size),
      generator_(generator),
      sample_weight_(sample_weight),
      shuffle_(shuffle),
      epoch_loss_(epoch_loss),
      graph_(true, ForwardContext::training(generator)),
      short_graph_(true, ForwardContext::training(generator)),
      rows_apart_(trained_elements(params) <= max_shard_parameters && rows_apart_through(layers)),
      // A shard of about three multiply-adds per trained element and row.
      timed_shards_(3.0 * shard_rows * static_cast<double>(trained_elements(params)) <
                    timed_shard_work),
      shard_threads_(block_counts(shards_for(batch_size))),
      order_(static_cast<std::size_t>(X.rows())) {
    std::iota(order_.begin(), order_.end(), 0);
    if (sample_weight_ != nullptr) {
        batch_weights_.reserve(static_cast<std::size_t>(batch_size));
        kept_samples_.reserve(static_cast<std::size_t>(batch_size));
    }
    members_ = row_copies_through(layers_);
    const int shards = shards_for(batch_size_);
    // Every graph and sink a sharded batch needs, made before the first batch so that the steady
    // state allocates nothing; a shorter batch never has more shards than a full one.
    sinks_.resize(static_cast<std::size_t>(shards - 1));
    share_lists_.resize(static_cast<std::size_t>(shards - 1));
    for (int s = 1; s < shards; ++s) {
        GradientSinks& sinks = sinks_[static_cast<std::size_t>(s - 1)];
        std::vector<Tensor*>& shares = share_lists_[static_cast<std::size_t>(s - 1)];
        for (Tensor* tensor : params_) {
            Tensor* sink = nullptr;
            if (tensor->requires_grad) {
                // Only the gradient is used: the value stays empty.
                sink = &sink_tensors_.emplace_back(Matrix(), false);
                sink->requires_grad = true;
                reshape(sink->grad, tensor->value.rows(), tensor->value.cols());
                sink->grad_pending = true;
                sinks.add(tensor, sink);
            }
            shares.push_back(sink);
        }
        shard_graphs_.emplace_back(true, ForwardContext::training(generator))
            .send_gradients(&sinks);
        short_shard_graphs_.emplace_back(true, ForwardContext::training(generator))
            .send_gradients(&sinks);
    }
    if (shards > 1) share_tree_.reset(params_, share_lists_, shards, shards);
}

int EpochTrainer::shards_for(std::int32_t rows) const {
    if (!rows_apart_) return 1;
    return static_cast<int>(std::clamp<std::int32_t>(rows / shard_rows, 1, max_shards));
}

float EpochTrainer::run_epoch(InterruptionPoll& poll) {
    const auto n = static_cast<std::int32_t>(order_.size());
    if (shuffle_) {
        generator_.draw(
            [&](std::mt19937& g) { shuffle_indices(order_.data(), order_.data() + n, g); });
        // The shuffled sequence says where each sample goes; batches need the sample at each place.
        invert_permutation(order_);
    }
    float loss_sum = 0.0f;
    double row_weighted_sum = 0.0;
    std::int32_t batch_count = 0;
    for (std::int64_t start = 0; start < n; start += batch_size_) {
        const auto rows = static_cast<std::int32_t>(std::min<std::int64_t>(batch_size_, n - start));
        poll.check();
        prefetch_batch(start + batch_size_,
                       std::min<std::int64_t>(batch_size_, n - start - batch_size_));
        if (train_batch(static_cast<std::int32_t>(start), rows, loss_sum, row_weighted_sum)) {
            ++batch_count;
        }
    }
    if (shuffle_) invert_permutation(order_);
    if (epoch_loss_ == EpochLoss::SampleMean) {
        return n > 0 ? static_cast<float>(row_weighted_sum / n)
                     : std::numeric_limits<float>::quiet_NaN();
    }
    return loss_sum / static_cast<float>(batch_count);
}

void EpochTrainer::prefetch_batch(std::int64_t start, std::int64_t rows) const {
    const std::size_t row_bytes = sizeof(float) * static_cast<std::size_t>(X_.cols() + y_.cols());
    if (rows <= 0 || static_cast<std::size_t>(rows) * row_bytes > prefetched_bytes) return;
    const SparseRowsView* sparse = X_.sparse();
    for (std::int64_t k = start; k < start + rows; ++k) {
        const std::int32_t sample = order_[static_cast<std::size_t>(k)];
        if (sparse != nullptr) {
            // A sparse row's entries: its values and their columns.
            const std::int64_t first = sparse->offsets[sample];
            const Eigen::Index count = sparse->offsets[sample + 1] - first;
            prefetch_floats(sparse->values + first, count);
            prefetch_floats(reinterpret_cast<const float*>(sparse->indices + first), count);
        } else {
            prefetch_floats(X_.dense()->row(sample).data(), X_.cols());
        }
        prefetch_floats(y_.row(sample).data(), y_.cols());
    }
}

bool EpochTrainer::train_batch(std::int32_t start, std::int32_t rows, float& loss_sum,
                               double& row_weighted_sum) {
    const std::int32_t* samples = order_.data() + start;
    const std::int32_t given_rows = rows;
    const float* weights = nullptr;
    if (sample_weight_ != nullptr) {
        batch_weights_.clear();
        kept_samples_.clear();
        float largest = 0.0f;
        for (std::int32_t k = 0; k < rows; ++k) {
            const float weight = sample_weight_[samples[k]];
            if (weight > 0.0f) {
                batch_weights_.push_back(weight);
                kept_samples_.push_back(samples[k]);
                largest = std::max(largest, weight);
            }
        }
        rows = static_cast<std::int32_t>(batch_weights_.size());
        if (rows == 0) return false;
        Loss::scale_to_unit(batch_weights_.data(), rows, largest);
        samples = kept_samples_.data();
        weights = batch_weights_.data();
    }
    const bool full = rows == batch_size_;
    Graph& graph = full ? graph_ : short_graph_;
    std::deque<Graph>& shard_graphs = full ? shard_graphs_ : short_shard_graphs_;
    const int shards = shards_for(rows);
    // An ensemble's loss is the mean of its members' losses: each member's rows weigh as the
    // batch does, and the members together as many times that.
    const float batch_weight = Loss::total_weight(rows, weights);
    const float total_weight =
        members_ == 1 ? batch_weight : batch_weight * static_cast<float>(members_);
    // Full batches of shards are timed (the step's pass included: its ranges follow the blocks).
    const bool timed = shards > 1 && rows == batch_size_ && timed_shards_ && rounds_timed();
    const auto started =
        timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    int threads = engine_threads();
    try {
        float batch_loss = 0.0f;
        if (shards == 1) {
            batch_loss =
                loss_.finish(train_rows(graph, samples, rows, weights, total_weight), total_weight);
        } else {
            const auto shard = [&](int s) {
                const std::int32_t first =
                    static_cast<std::int32_t>(std::int64_t{rows} * s / shards);
                const std::int32_t end =
                    static_cast<std::int32_t>(std::int64_t{rows} * (s + 1) / shards);
                Graph& on = s == 0 ? graph : shard_graphs[static_cast<std::size_t>(s - 1)];
                shard_losses_[static_cast<std::size_t>(s)] =
                    train_rows(on, samples + first, end - first,
                               weights != nullptr ? weights + first : nullptr, total_weight);
            };
            // Consecutive shards in one block a thread: each thread adds up its own shares
            // while they are in its cache (see ShareTree). As few blocks as keep the largest at
            // its least: 4 shards on 3 threads are 2 blocks of 2, which take as long as 3 blocks
            // and exchange less.
            if (timed_shards_ && rounds_timed()) threads = shard_threads_.threads(threads);
            const int per_block = (shards + threads - 1) / threads;
            share_tree_.arrange(shards, (shards + per_block - 1) / per_block);
            const auto block = [&](int k) {
                for (int s = share_tree_.block_first(k); s < share_tree_.block_first(k + 1); ++s) {
                    shard(s);
                }
                share_tree_.gather_block(k);
            };
            // One captured pointer, which std::function holds without allocating.
            const int blocks = share_tree_.blocks();
            run_tasks(blocks, blocks, [task = &block](int k) { (*task)(k); });
            float sum = 0.0f;
            for (int s = 0; s < shards; ++s) sum += shard_losses_[static_cast<std::size_t>(s)];
            batch_loss = loss_.finish(sum, total_weight);
        }
        loss_sum += batch_loss;
        // The penalty joins the sum as an addition of its own, after the batch loss. Its gradient,
        // where the optimizer can take it as it reads each gradient, the shards' shares, the
        // update and the clearing of the gradients make one pass over the parameters.
        const std::vector<GradientTerm>* terms = nullptr;
        float penalty = 0.0f;
        if (regularizer_ != nullptr) {
            if (regularizer_->gradient_terms(params_, rows, terms_, penalty)) {
                terms = &terms_;
            } else {
                penalty = regularizer_->apply(params_, rows);
            }
            loss_sum += penalty;
        }
        row_weighted_sum += static_cast<double>(batch_loss + penalty) * given_rows;
        optimizer_.step_and_clear(terms, threads, shards > 1 ? &share_tree_ : nullptr);
    } catch (...) {
        clear_gradients();
        throw;
    }
    if (timed) {
        shard_threads_.measured(
            share_tree_.blocks(),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    graph.reset();
    for (int s = 1; s < shards; ++s) {
        shard_graphs[static_cast<std::size_t>(s - 1)].reset();
        // Left pending, not zeroed: each shard's first contribution assigns its share, on the
        // thread that computes it, so the optimizer's pass only reads the shares.
        for (Tensor* sink : share_lists_[static_cast<std::size_t>(s - 1)]) {
            if (sink != nullptr) sink->grad_pending = true;
        }
    }
    return true;
}

float EpochTrainer::train_rows(Graph& graph, const std::int32_t* samples, std::int32_t rows,
                               const float* weights, float total_weight) {
    Tensor* input = graph.allocate(rows, static_cast<std::int32_t>(X_.cols()), false);
    Tensor* target = graph.allocate(rows, static_cast<std::int32_t>(y_.cols()), false);
    // Rows of tabular data are a few dozen floats: copied inline, not by a library call each.
    const Eigen::Index x_cols = X_.cols(), y_cols = y_.cols();
    float* __restrict x_to = input->value.data();
    float* __restrict y_to = target->value.data();
    if (const MatrixView* dense = X_.dense()) {
        for (std::int32_t k = 0; k < rows; ++k) {
            const std::int32_t sample = samples[k];
            copy_floats(dense->row(sample).data(), x_cols, x_to + k * x_cols);
            copy_floats(y_.row(sample).data(), y_cols, y_to + k * y_cols);
        }
    } else {
        // Each sparse row written out densely: zeros, then its entries (each column at most once,
        // so the input holds the very values a dense X would).
        const SparseRowsView& sparse = *X_.sparse();
        std::fill(x_to, x_to + static_cast<Eigen::Index>(rows) * x_cols, 0.0f);
        for (std::int32_t k = 0; k < rows; ++k) {
            const std::int32_t sample = samples[k];
            float* row = x_to + k * x_cols;
            for (std::int64_t e = sparse.offsets[sample]; e < sparse.offsets[sample + 1]; ++e) {
                row[sparse.indices[e]] = sparse.values[e];
            }
            copy_floats(y_.row(sample).data(), y_cols, y_to + k * y_cols);
        }
    }
    Tensor* prediction = layers_.forward(graph, input);
    const float share =
        members_ == 1
            ? loss_.compute_rows(*prediction, target->value, weights, total_weight)
            : loss_.compute_members(*prediction, target->value, weights, total_weight, members_);
    graph.backward();
    return share;
}

void EpochTrainer::clear_gradients() {
    for (Tensor* tensor : params_) {
        if (tensor->requires_grad) tensor->grad.setZero();
    }
    for (Tensor& sink : sink_tensors_) sink.grad_pending = true;
}

}  // namespace quillmere::core
