#include "model/model.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/graph.hpp"
#include "core/parallel.hpp"
#include "core/per_thread.hpp"
#include "core/products.hpp"
#include "core/random.hpp"
#include "model/early_stopping.hpp"
#include "model/training.hpp"

namespace quillmere::core {

static_assert(Model::predict_block_rows % row_alignment == 0,
              "predict blocks must start on the products' row alignment");
static_assert(Model::predict_split_rows >= 2 * Model::predict_block_rows,
              "a split input has at least two blocks");

Model::Model() : layers_(std::make_shared<layers::Sequential>()) {}

// Marks the model, every layer below it and (for fit) the optimizer as used by a running call, for
// the call's lifetime: predict reads its layers, fit trains them. Constructed with usage_mutex()
// held; the structure it marked cannot change until it is gone.
class Model::CallMark {
public:
    CallMark(Model& model, Optimizer* optimizer)
        : model_(model), members_(model.members()), optimizer_(optimizer) {
        if (optimizer_ != nullptr) {
            if (optimizer_->usage().active()) {
                throw std::runtime_error("The optimizer is already in use by another fit call.");
            }
            for (const Layer* layer : members_) {
                if (layer->usage().active()) {
                    throw std::runtime_error(
                        "Cannot train a layer that another fit or predict call is using.");
                }
            }
            optimizer_->usage().acquire_training();
            for (Layer* layer : members_) layer->usage().acquire_training();
        } else {
            for (const Layer* layer : members_) {
                if (layer->usage().trained_elsewhere()) {
                    throw std::runtime_error(
                        "Cannot use a layer that a fit call in another thread is training.");
                }
            }
            for (Layer* layer : members_) layer->usage().acquire();
        }
        model_.in_use_.acquire();
    }
    ~CallMark() {
        std::lock_guard<std::recursive_mutex> lock(usage_mutex());
        model_.in_use_.release();
        if (optimizer_ != nullptr) {
            for (Layer* layer : members_) layer->usage().release_training();
            optimizer_->usage().release_training();
        } else {
            for (Layer* layer : members_) layer->usage().release();
        }
    }
    CallMark(const CallMark&) = delete;
    CallMark& operator=(const CallMark&) = delete;

private:
    Model& model_;
    const std::vector<Layer*>& members_;
    Optimizer* optimizer_;
};

namespace {

void refuse_while_running(bool running, const char* what) {
    if (running) {
        throw std::runtime_error(std::string("Cannot ") + what +
                                 " while a fit or predict call is using it.");
    }
}

}  // namespace

const std::vector<Layer*>& Model::members() {
    if (members_version_ != layers_->version()) {
        members_ = layers_->members();
        members_version_ = layers_->version();
    }
    return members_;
}

void Model::register_parameters() {
    std::vector<Tensor*> collected = layers_->parameters();
    optimizer_->set_parameters(collected, Storage::when_needed);
    params_ = std::move(collected);
    params_version_ = layers_->version();
}

void Model::add(std::shared_ptr<Layer> layer) {
    std::lock_guard<std::recursive_mutex> lock(usage_mutex());
    refuse_while_running(in_use_.active(), "add to a model");
    if (optimizer_) refuse_while_running(optimizer_->usage().active(), "register parameters with an optimizer");
    layers_->add(std::move(layer));
    if (optimizer_) {
        register_parameters();
    }
}

void Model::compile(std::shared_ptr<Optimizer> optimizer, std::shared_ptr<Loss> loss_fn,
                    std::shared_ptr<Regularizer> regularizer) {
    if (!optimizer || !loss_fn) {
        throw std::invalid_argument("Optimizer and loss function must be provided.");
    }
    std::lock_guard<std::recursive_mutex> lock(usage_mutex());
    refuse_while_running(in_use_.active(), "compile a model");
    refuse_while_running(optimizer->usage().active(), "register parameters with an optimizer");
    // Register first: if collecting fails, the model keeps its previous state. The optimizer's
    // state is made by the first fit.
    std::vector<Tensor*> collected = layers_->parameters();
    optimizer->set_parameters(collected, Storage::when_needed);
    optimizer_ = std::move(optimizer);
    loss_fn_ = std::move(loss_fn);
    regularizer_ = std::move(regularizer);
    params_ = std::move(collected);
    params_version_ = layers_->version();
}

std::optional<OptimizerState> Model::optimizer_state() const {
    std::lock_guard<std::recursive_mutex> lock(usage_mutex());
    if (!compiled()) return std::nullopt;
    // Checked first: a fit on another thread may be replacing the optimizer's parameter list.
    if (optimizer_->usage().trained_elsewhere()) {
        throw std::runtime_error(
            "Cannot save an optimizer while a fit call on another thread is stepping it.");
    }
    if (optimizer_->params() != params_ || params_version_ != layers_->version()) {
        return std::nullopt;
    }
    return optimizer_->export_state();
}

ModelDescription Model::describe() const {
    std::lock_guard<std::recursive_mutex> lock(usage_mutex());
    ModelDescription description;
    LayerGraph graph = layer_graph(layers());
    description.layers.reserve(graph.layers.size());
    for (std::size_t i = 0; i < graph.layers.size(); ++i) {
        const Layer& layer = *graph.layers[i];
        description.layers.push_back(
            {&layer.kind(), layer.settings(), layer.tensors(), std::move(graph.children[i])});
    }
    description.model = std::move(graph.roots);
    if (!compiled()) return description;
    description.optimizer_state = optimizer_state();
    description.optimizer = ModelDescription::Part<Optimizer>{&optimizer_->kind(), optimizer_->settings()};
    description.loss = ModelDescription::Part<Loss>{&loss_fn_->kind(), loss_fn_->settings()};
    if (regularizer_) {
        description.regularizer =
            ModelDescription::Part<Regularizer>{&regularizer_->kind(), regularizer_->settings()};
    }
    return description;
}

void Model::restore(std::shared_ptr<Optimizer> optimizer, std::shared_ptr<Loss> loss_fn,
                    std::shared_ptr<Regularizer> regularizer, std::optional<OptimizerState> state) {
    if (!optimizer || !loss_fn) {
        throw std::invalid_argument("Optimizer and loss function must be provided.");
    }
    std::lock_guard<std::recursive_mutex> lock(usage_mutex());
    refuse_while_running(in_use_.active(), "compile a model");
    std::vector<Tensor*> collected = layers_->parameters();
    if (state) {
        refuse_while_running(optimizer->usage().active(), "register parameters with an optimizer");
        optimizer->check_state(collected, *state);
        optimizer->set_parameters(collected, Storage::when_needed);
        optimizer->import_state(std::move(*state));
    }
    optimizer_ = std::move(optimizer);
    loss_fn_ = std::move(loss_fn);
    regularizer_ = std::move(regularizer);
    params_ = std::move(collected);
    params_version_ = layers_->version();
}

namespace {

// One finite weight >= 0 per row of `X`, not all 0 when there are rows; messages name `what`.
void check_weights(const WeightView& weights, Eigen::Index rows, const char* what,
                   const char* x_name) {
    if (weights.size != rows) {
        throw std::invalid_argument(std::string(what) + " has " + std::to_string(weights.size) +
                                    " entries but " + x_name + " has " + std::to_string(rows) +
                                    " rows.");
    }
    bool any = false;
    for (Eigen::Index i = 0; i < weights.size; ++i) {
        const float w = weights.data[i];
        if (!(std::isfinite(w) && w >= 0.0f)) {
            std::ostringstream message;
            message << what << " must hold finite numbers >= 0; entry " << i << " is " << w << ".";
            throw std::invalid_argument(message.str());
        }
        any = any || w > 0.0f;
    }
    if (!any && rows > 0) {
        throw std::invalid_argument(std::string(what) + " is 0 for every row: there is nothing "
                                    "to learn from.");
    }
}

void require_same_rows(const MatrixView& X, const MatrixView& y, const char* x_name,
                       const char* y_name) {
    if (X.rows() != y.rows()) {
        throw std::invalid_argument(std::string("Number of samples in ") + x_name + " and " +
                                    y_name + " must match.");
    }
}

// Inputs of Model::predict_split_rows rows or more run block of rows by block of rows, so the
// intermediate results take the memory of one block rather than of the whole input. Rows are
// independent and blocks start on multiples of the products' row alignment, so every row's result
// is its one-pass result to the bit. The last block takes the remainder, so no block is short.
struct RowBlocks {
    Eigen::Index rows;

    Eigen::Index count() const {
        if (rows < Model::predict_split_rows) return 1;
        return rows / Model::predict_block_rows;
    }
    Eigen::Index start(Eigen::Index block) const { return block * Model::predict_block_rows; }
    Eigen::Index size(Eigen::Index block) const {
        return block + 1 == count() ? rows - start(block) : Model::predict_block_rows;
    }
};

// Each thread's graph for predict, kept from call to call: a call's tensors are then made once
// per thread rather than as fresh pages on every call (5,000 rows through a 30-100-1 net took
// 1.8 ms in fresh tensors, mostly page faults, and more from several threads at once). A thread
// keeps at most kept_graph_bytes in it after a call, and only after a call that succeeded (keep):
// a call that throws (std::bad_alloc half-way through a block, an interruption) lets its graph
// go, so the next call starts from a fresh one and a failure never leaves a part-made graph, or
// the memory it took, behind. A predict started while the thread's graph is in use (from a
// signal handler run by the interruption poll) gets a graph of its own.
constexpr std::size_t kept_graph_bytes = std::size_t{8} << 20;
using KeptGraph = PerThread<std::optional<Graph>>;
thread_local bool kept_graph_in_use = false;

class PredictGraph {
public:
    PredictGraph() {
        if (!kept_graph_in_use) {
            std::optional<Graph>& kept = KeptGraph::get();
            if (!kept) kept.emplace(false);
            kept_graph_in_use = true;
            graph_ = &*kept;
        } else {
            own_ = std::make_unique<Graph>(false);
            graph_ = own_.get();
        }
    }
    ~PredictGraph() {
        if (own_) return;
        std::optional<Graph>& kept = *KeptGraph::find();
        kept->reset();
        if (!kept_ || kept->pool_bytes() > kept_graph_bytes) kept.reset();
        kept_graph_in_use = false;
    }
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
    const RowBlocks blocks{X.rows()};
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

}  // namespace

Eigen::Index Model::predict_width(const MatrixView& X) const {
    try {
        return output_width(*layers_, X.cols(), "X");
    } catch (const std::invalid_argument& error) {
        // A single sample given as a 1-D array arrives as one column.
        if (X.cols() != 1 || X.rows() < 2) throw;
        try {
            output_width(*layers_, X.rows(), "X");
        } catch (const std::invalid_argument&) {
            throw error;
        }
        throw std::invalid_argument(std::string(error.what()) +
                                    " A 1-D X is read as one column of samples; to predict one "
                                    "sample, pass X.reshape(1, -1).");
    }
}

Matrix Model::predict(const MatrixView& X, Interruption* interruption) {
    std::unique_lock<std::recursive_mutex> lock(usage_mutex());
    const std::int32_t rows = checked_count(X.rows(), "X's row count");
    const std::int32_t cols = checked_count(X.cols(), "X's column count");
    const Eigen::Index outputs = predict_width(X);
    const CallMark mark(*this, nullptr);
    lock.unlock();

    const RowBlocks blocks{rows};
    if (blocks.count() == 1) {
        PredictGraph lease;
        Graph& graph = lease.graph();
        Tensor* input = graph.allocate(rows, cols, false);
        input->value = X;
        Matrix result = layers_->forward(graph, input)->value;
        lease.keep();
        return result;
    }
    // The row blocks shared out between the engine's threads, each with a graph of its own, its
    // products kept on that thread. This shares out the whole forward pass (the element-wise
    // steps and the copies too), not only its products. A thread takes the next block as soon as
    // it is done with one, so a thread slowed down (another process on its core) takes fewer
    // blocks instead of keeping the others waiting at the end of each round. Only the calling
    // thread polls, before each block it takes; a stop or a failure on any thread makes the
    // others take no further block. Each row's result is still its one-pass result.
    Matrix result(rows, outputs);
    InterruptionPoll poll(interruption);
    const auto threads = static_cast<int>(std::min<Eigen::Index>(engine_threads(), blocks.count()));
    std::atomic<Eigen::Index> next_block{0};
    std::atomic<bool> stopped{false};
    const std::thread::id caller = std::this_thread::get_id();
    run_tasks(threads, threads, [&](int) {
        PredictGraph lease;
        Graph& own = lease.graph();
        const bool polls = std::this_thread::get_id() == caller;
        try {
            for (;;) {
                if (polls) poll.check();
                if (stopped.load(std::memory_order_relaxed)) break;
                const Eigen::Index block = next_block.fetch_add(1, std::memory_order_relaxed);
                if (block >= blocks.count()) break;
                const Eigen::Index start = blocks.start(block), count = blocks.size(block);
                Tensor* input = own.allocate(static_cast<std::int32_t>(count), cols, false);
                input->value = X.middleRows(start, count);
                result.middleRows(start, count) = layers_->forward(own, input)->value;
                own.reset();
            }
        } catch (...) {
            stopped.store(true, std::memory_order_relaxed);
            throw;
        }
        lease.keep();
    });
    return result;
}

float Model::evaluate_loss(Graph& graph, const MatrixView& X, const MatrixView& y,
                           InterruptionPoll& poll, const float* weights) {
    float sum = 0.0f;
    for_each_row_block(graph, *layers_, X, poll,
                       [&](Eigen::Index start, Eigen::Index count, const Tensor& output) {
                           sum = loss_fn_->accumulate(output.value, y.middleRows(start, count), sum,
                                                      weights != nullptr ? weights + start : nullptr);
                       });
    return loss_fn_->finish(sum, Loss::total_weight(X.rows(), weights));
}

float Model::loss(const MatrixView& X, const MatrixView& y) {
    std::unique_lock<std::recursive_mutex> lock(usage_mutex());
    if (!compiled()) {
        throw std::runtime_error("Model must be compiled before computing a loss.");
    }
    require_same_rows(X, y, "X", "y");
    check_pair(X, y, "X", "y");
    const CallMark mark(*this, nullptr);
    lock.unlock();
    Graph graph(false);
    InterruptionPoll poll(nullptr);
    return evaluate_loss(graph, X, y, poll);
}

FitResult Model::history() const {
    std::lock_guard<std::recursive_mutex> lock(usage_mutex());
    return history_;
}

void Model::check_pair(const MatrixView& X, const MatrixView& y, const char* x_name,
                       const char* y_name) const {
    checked_count(X.rows(), (std::string(x_name) + "'s row count").c_str());
    checked_count(X.cols(), (std::string(x_name) + "'s column count").c_str());
    checked_count(y.cols(), (std::string(y_name) + "'s column count").c_str());
    loss_fn_->check_targets(output_width(*layers_, X.cols(), x_name), y);
}

void Model::check_fit_arguments(const MatrixView& X, const MatrixView& y,
                                const FitSettings& options) const {
    const std::int32_t batch_size = options.batch_size;
    if (!compiled()) {
        throw std::runtime_error("Model must be compiled before fitting.");
    }
    require_same_rows(X, y, "X", "y");
    if (batch_size < 1) {
        throw std::invalid_argument("batch_size must be at least 1, got " +
                                    std::to_string(batch_size) + ".");
    }
    check_pair(X, y, "X", "y");
    if ((options.X_val == nullptr) != (options.y_val == nullptr)) {
        throw std::invalid_argument("Validation data needs both X_val and y_val.");
    }
    if (options.sample_weight != nullptr) {
        check_weights(*options.sample_weight, X.rows(), "sample_weight", "X");
    }
    if (options.val_weight != nullptr) {
        if (options.X_val == nullptr) {
            throw std::invalid_argument("Validation weights need validation data.");
        }
        check_weights(*options.val_weight, options.X_val->rows(), "The validation weights",
                      "X_val");
    }
    if (options.X_val != nullptr) {
        require_same_rows(*options.X_val, *options.y_val, "X_val", "y_val");
        try {
            check_pair(*options.X_val, *options.y_val, "X_val", "y_val");
        } catch (const std::invalid_argument& error) {
            // The loss's own messages name its targets y.
            throw std::invalid_argument(std::string("Validation data: ") + error.what());
        }
    }
}

namespace {

void print_progress(const FitSettings& options, const EpochLog& log) {
    std::ostringstream line;
    line << "Epoch " << log.epoch << " | Loss: " << log.loss;
    if (log.validated) line << " | Val loss: " << log.val_loss;
    if (options.progress) {
        options.progress(line.str());
    } else {
        std::cout << line.str() << "\n" << std::flush;
    }
}

// The parameter values of the best epoch so far, for restore_best: the copies are allocated once,
// when the fit starts, and overwritten in place.
class BestValues {
public:
    BestValues(const std::vector<Tensor*>& params, bool enabled)
        : params_(params), enabled_(enabled) {
        if (!enabled) return;
        copies_.reserve(params.size());
        for (const Tensor* parameter : params) copies_.push_back(parameter->value);
    }
    // Keeps the current values when `loss` is below every loss offered before (NaN never is).
    void offer(float loss) {
        if (!enabled_ || !(loss < best_)) return;
        best_ = loss;
        kept_ = true;
        for (std::size_t i = 0; i < copies_.size(); ++i) copies_[i] = params_[i]->value;
    }
    void restore() const {
        if (!kept_) return;
        for (std::size_t i = 0; i < copies_.size(); ++i) params_[i]->value = copies_[i];
    }

private:
    const std::vector<Tensor*>& params_;
    bool enabled_;
    std::vector<Matrix> copies_;
    float best_ = std::numeric_limits<float>::infinity();
    bool kept_ = false;
};

}  // namespace

// The order of a fit call:
//  1. every argument check, before any draw or allocation, so a rejected call changes nothing;
//  2. the marks, the parameters collected again if a container below changed since, the
//     optimizer's state and the gradients' storage where not made yet, and a fresh history;
//  3. per epoch: shuffle, the batches (forward, loss, backward, penalty, step, zeroed gradients),
//     the validation loss, the history entry, the progress line, the best values, the epoch
//     hook, early stopping on the watched loss (the validation loss when there is one);
//  4. the best epoch's values put back when asked for.
// The interruption is polled before every epoch, batch and validation block; when it stops the
// fit, or the hook throws, the parameters and the optimizer are those of the last completed step
// and the history holds the epochs completed.
FitResult Model::fit(const MatrixView& X, const MatrixView& y, const FitSettings& options) {
    const std::int32_t epochs = options.epochs;
    std::unique_lock<std::recursive_mutex> lock(usage_mutex());
    check_fit_arguments(X, y, options);
    const CallMark mark(*this, optimizer_.get());
    // A container below may have grown since the parameters were collected; and an optimizer
    // shared with another model serves whichever model registered last. Training this model must
    // update exactly this model's current parameters, never another's (which may be gone).
    if (params_version_ != layers_->version() || optimizer_->params() != params_) {
        register_parameters();
    }
    if (epochs > 0) {
        // What only training needs, made at the first fit that trains: the optimizer's state
        // and the parameters' gradients. Made before anything else changes, each whole or not
        // at all, so a failure here leaves the model as it was.
        optimizer_->make_state();
        for (Tensor* parameter : params_) parameter->make_gradient();
    }
    const bool validated = options.X_val != nullptr;
    history_ = FitResult();
    history_.started = true;
    history_.validated = validated;
    lock.unlock();

    // With no epoch to run there is nothing to draw, copy or train; returning before the sample
    // order is built keeps a huge empty input from costing memory.
    if (epochs <= 0) return history();
    InterruptionPoll poll(options.interruption);
    CallGenerator generator(options.seed);
    EpochTrainer trainer(*layers_, *loss_fn_, regularizer_.get(), *optimizer_, params_, X, y,
                         options.batch_size, generator,
                         options.sample_weight != nullptr ? options.sample_weight->data : nullptr,
                         options.shuffle, options.epoch_loss);
    Graph validation_graph(false);
    EarlyStopping early_stopping(options.tol, options.n_iter_no_change);
    BestValues best(params_, options.restore_best);
    const std::int32_t print_interval = std::max(epochs / 10, 1);
    for (std::int32_t epoch = 0; epoch < epochs; ++epoch) {
        poll.check();
        EpochLog log{epoch, trainer.run_epoch(poll), std::numeric_limits<float>::quiet_NaN(),
                     validated};
        if (validated) {
            log.val_loss = evaluate_loss(validation_graph, *options.X_val, *options.y_val, poll,
                                         options.val_weight != nullptr ? options.val_weight->data
                                                                       : nullptr);
        }
        lock.lock();
        history_.epoch_losses.push_back(log.loss);
        if (validated) history_.val_losses.push_back(log.val_loss);
        lock.unlock();
        if (options.verbose && (epoch % print_interval == 0 || epoch == epochs - 1)) {
            print_progress(options, log);
        }
        const float watched = validated ? log.val_loss : log.loss;
        best.offer(watched);
        const bool asked_to_stop = options.on_epoch && options.on_epoch(log);
        if (early_stopping.should_stop(watched) || asked_to_stop) {
            lock.lock();
            history_.stopped_early = epoch + 1 < epochs;
            lock.unlock();
            break;
        }
    }
    best.restore();
    return history();
}

}  // namespace quillmere::core
