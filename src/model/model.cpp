/*
 * Assembles a model from layers, optimizer, loss and regularizer, saves and restores that
 * assembly, checks what callers pass in, and runs forward passes for predictions and losses.
 * Changes to the structure happen under usage_mutex() and are refused while a call is using the
 * model. predict and loss check their input under the same mutex, put a CallMark on the layers,
 * and only then release the lock for the computing, so the layers cannot be changed underneath
 * them. Both fit overloads hand their rows to fit_rows, which calls back here for the argument
 * checks, the parameter registration and the validation loss. The version number of layers_ ties
 * the cached member and parameter lists to the structure they were collected from.
 */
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
#include "kernels/parallel.hpp"
#include "kernels/products.hpp"
#include "core/random.hpp"
#include "model/call_mark.hpp"
#include "model/row_blocks.hpp"
#include "model/training.hpp"

namespace quillmere::core {

// predict cuts its input at block starts. A block that began off the alignment could place a row
// differently in the products than one pass over the whole input does, and its result could then
// differ.
static_assert(Model::predict_block_rows % row_alignment == 0,
              "predict blocks must start on the products' row alignment");
static_assert(Model::predict_split_rows >= 2 * Model::predict_block_rows,
              "a split input has at least two blocks");

// The container exists from the start because the other methods dereference layers_ without
// testing it.
Model::Model() : layers_(std::make_shared<layers::Sequential>()) {}

namespace {

// `what` completes the sentence "Cannot ... while a fit or predict call is using it". Callers hold
// usage_mutex() from this test until their change is made, otherwise a call could start in
// between.
void refuse_while_running(bool running, const char* what) {
    if (running) {
        throw std::runtime_error(std::string("Cannot ") + what +
                                 " while a fit or predict call is using it.");
    }
}

}  // namespace

// Returns a reference to the cache, rebuilt only when the layers' version has moved. CallMark
// keeps that reference for its lifetime and walks it again to release its marks, so the list must
// stay the same while a call runs.
const std::vector<Layer*>& Model::members() {
    if (members_version_ != layers_->version()) {
        members_ = layers_->members();
        // Recorded after the list is assigned: if collecting throws, the old version stays and the
        // next call collects again.
        members_version_ = layers_->version();
    }
    return members_;
}

// Needs an optimizer and usage_mutex() held. The optimizer gets the list before params_ and the
// version change, so if registration throws, the version still differs and the next fit tries
// again.
void Model::register_parameters() {
    std::vector<Tensor*> collected = layers_->parameters();
    optimizer_->set_parameters(collected, Storage::when_needed);
    params_ = std::move(collected);
    params_version_ = layers_->version();
}

void Model::add(std::shared_ptr<Layer> layer) {
    std::lock_guard<std::recursive_mutex> lock(usage_mutex());
    refuse_while_running(in_use_.active(), "add to a model");
    // The optimizer may be shared with another model whose fit is running even though this model
    // is idle. Registering would replace the list that fit is stepping. Both tests come before the
    // layer is added, so a refused call leaves the structure as it was.
    if (optimizer_)
        refuse_while_running(optimizer_->usage().active(), "register parameters with an optimizer");
    layers_->add(std::move(layer));
    // Without an optimizer there is nothing to register with yet; compile collects the parameters
    // of every layer added so far.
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
    // Tests the optimizer being passed in, not the one the model holds now, since it is the new
    // one whose parameter list is about to be replaced.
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

// Gives nullopt when there is no state that belongs to this model as it stands, and throws when
// the state is being changed by another thread's fit.
std::optional<OptimizerState> Model::optimizer_state() const {
    std::lock_guard<std::recursive_mutex> lock(usage_mutex());
    if (!compiled()) return std::nullopt;
    // Checked first: a fit on another thread may be replacing the optimizer's parameter list.
    if (optimizer_->usage().trained_elsewhere()) {
        throw std::runtime_error(
            "Cannot save an optimizer while a fit call on another thread is stepping it.");
    }
    // The lists are compared pointer by pointer. If models A and B share an optimizer and B
    // registered last, its state describes B's tensors, so A gets nullopt. A version mismatch
    // means a container below has changed since the parameters were collected.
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
    // Entry i of the description pairs layer i with its own children, so the order of graph.layers
    // is kept. The graph is a local copy, which is why its child lists and roots can be moved out.
    for (std::size_t i = 0; i < graph.layers.size(); ++i) {
        const Layer& layer = *graph.layers[i];
        description.layers.push_back(
            {&layer.kind(), layer.settings(), layer.tensors(), std::move(graph.children[i])});
    }
    description.model = std::move(graph.roots);
    if (!compiled()) return description;
    // Takes usage_mutex() a second time, which works because it is recursive. The result may be
    // empty while the optimizer's kind and settings below are still recorded.
    description.optimizer_state = optimizer_state();
    description.optimizer =
        ModelDescription::Part<Optimizer>{&optimizer_->kind(), optimizer_->settings()};
    description.loss = ModelDescription::Part<Loss>{&loss_fn_->kind(), loss_fn_->settings()};
    if (regularizer_) {
        description.regularizer =
            ModelDescription::Part<Regularizer>{&regularizer_->kind(), regularizer_->settings()};
    }
    return description;
}

// Like compile, but can also load a saved optimizer state. Without a state the optimizer is not
// given the parameters here; fit_rows compares its list with params_ and registers them before
// training if they differ.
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
        // The state is checked against the collected parameters before the optimizer is touched,
        // so a state that does not fit is rejected with the optimizer and the model unchanged. The
        // import comes after set_parameters because the state belongs to that list.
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
    // Compared first, so that the loop below covers exactly one weight per row.
    if (weights.size != rows) {
        throw std::invalid_argument(std::string(what) + " has " + std::to_string(weights.size) +
                                    " entries but " + x_name + " has " + std::to_string(rows) +
                                    " rows.");
    }
    bool any = false;
    for (Eigen::Index i = 0; i < weights.size; ++i) {
        const float w = weights.data[i];
        // Written as a negated condition so that NaN and infinity are refused along with negative
        // numbers.
        if (!(std::isfinite(w) && w >= 0.0f)) {
            std::ostringstream message;
            message << what << " must hold finite numbers >= 0; entry " << i << " is " << w << ".";
            throw std::invalid_argument(message.str());
        }
        any = any || w > 0.0f;
    }
    // With no rows an empty weight array passes; with rows, at least one weight must be above 0,
    // so {0, 0, 0.5} passes and {0, 0, 0} does not.
    if (!any && rows > 0) {
        throw std::invalid_argument(std::string(what) +
                                    " is 0 for every row: there is nothing "
                                    "to learn from.");
    }
}

void require_same_rows(Eigen::Index x_rows, const MatrixView& y, const char* x_name,
                       const char* y_name) {
    if (x_rows != y.rows()) {
        throw std::invalid_argument(std::string("Number of samples in ") + x_name + " and " +
                                    y_name + " must match.");
    }
}

// How an ensemble's members' outputs (`members` blocks of rows, see Layer::row_copies) become one
// prediction per sample: as the loss combines them, or their mean before a loss is set.
struct Combination {
    std::int32_t members;
    // A plain pointer is enough: predict and evaluate_loss use it while the call's mark is held,
    // and compile and restore refuse to replace the loss during that time.
    const Loss* loss;

    // `out` must already have one row per sample, because an Eigen::Ref to a matrix cannot resize
    // it. The callers size the result or allocate the tensor first.
    void operator()(const Matrix& stacked, Eigen::Ref<Matrix> out) const {
        if (loss != nullptr) {
            loss->combine_members(stacked, members, out);
        } else {
            Loss::mean_of_members(stacked, members, out);
        }
    }
};

// The structure SparseRowsView promises, checked entry by entry: a wrong offset or column would
// read or write outside the arrays.
void check_sparse_rows(const SparseRowsView& X) {
    // This throws every time, so each line after a check can rely on the condition it tested.
    const auto refuse = [](const std::string& what) {
        throw std::invalid_argument("The sparse X " + what + ".");
    };
    if (X.rows < 0 || X.cols < 0 || X.stored < 0) refuse("has a negative size");
    // Read even when there are no rows: the offsets array holds rows + 1 entries, so it has at
    // least this one.
    if (X.offsets[0] != 0)
        refuse("has a first row offset of " + std::to_string(X.offsets[0]) + ", not 0");
    // Offsets {0, 2, 5} with 5 stored entries give row 0 the entries 0 and 1, and row 1 the
    // entries 2 to 4. {0, 2, 1} is refused at row 1. As the first offset is 0 and each row's end
    // is tested before its entries are read, every e below lies within the stored entries.
    for (Eigen::Index i = 0; i < X.rows; ++i) {
        const std::int64_t first = X.offsets[i], end = X.offsets[i + 1];
        if (end < first || end > X.stored) {
            refuse("has row offsets that fall or pass its " + std::to_string(X.stored) +
                   " stored entries (row " + std::to_string(i) + ")");
        }
        for (std::int64_t e = first; e < end; ++e) {
            const std::int32_t column = X.indices[e];
            if (column < 0 || column >= X.cols) {
                refuse("has column " + std::to_string(column) + " in row " + std::to_string(i) +
                       ", outside its " + std::to_string(X.cols) + " columns");
            }
            // The test on e > first keeps a row's first column from being compared with the last
            // one of the row before. Columns 1, 4, 4 are refused at the third entry.
            if (e > first && column <= X.indices[e - 1]) {
                refuse("has unsorted or repeated columns in row " + std::to_string(i) +
                       " (sum its duplicates and sort its indices first)");
            }
        }
    }
}

// The values the layers read (category codes) in a sparse X, entry by entry, before any work: an
// entry it does not store is 0, which every code column takes.
void check_sparse_input(const Layer& layers, const SparseRowsView& X) {
    // at[j] is the column of X that feeds column j of the leaf's input. The offsets are followed
    // here without bounds tests, so check_sparse_rows must have run before; the sparse fit sees to
    // that.
    for (const auto& [leaf, at] : traced_checks(layers, X.cols)) {
        std::vector<std::pair<Eigen::Index, std::size_t>> slots;  // (column of X, j), by column
        for (std::size_t j = 0; j < at.size(); ++j) slots.emplace_back(at[j], j);
        std::sort(slots.begin(), slots.end());
        for (Eigen::Index i = 0; i < X.rows; ++i) {
            for (std::int64_t e = X.offsets[i]; e < X.offsets[i + 1]; ++e) {
                const Eigen::Index column = X.indices[e];
                // Index 0 is the smallest possible second half, so the search lands on the
                // column's first slot if it has one. With at = {5, 2} the slots are (2,1) and
                // (5,0): an entry in column 5 is checked as the leaf's column 0, while one in
                // column 3 also lands on (5,0), whose column differs, and is skipped.
                const auto found = std::lower_bound(
                    slots.begin(), slots.end(), std::pair<Eigen::Index, std::size_t>{column, 0});
                if (found != slots.end() && found->first == column) {
                    leaf->check_value(found->second, X.values[e], i, column);
                }
            }
        }
    }
}

}  // namespace

FitResult Model::fit(const MatrixView& X, const MatrixView& y, const FitSettings& options) {
    return fit_rows(TrainingRows(X), y, options);
}

FitResult Model::fit(const SparseRowsView& X, const MatrixView& y, const FitSettings& options) {
    // Must come before fit_rows, whose argument checks already walk the offsets and indices.
    check_sparse_rows(X);
    return fit_rows(TrainingRows(X), y, options);
}

Eigen::Index Model::predict_width(const MatrixView& X) const {
    try {
        return output_width(*layers_, X.cols(), "X");
    } catch (const std::invalid_argument& error) {
        // A single sample given as a 1-D array arrives as one column.
        if (X.cols() != 1 || X.rows() < 2) throw;
        try {
            output_width(*layers_, X.rows(), "X");
        } catch (const std::invalid_argument&) {
            // The row count does not fit either, so the hint would mislead. This throws the first
            // error by name, since a bare throw here would pass on the inner one, which speaks of
            // the swapped width.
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
    check_input_through(*layers_, X);
    // Made while the lock is held, after every check, so a rejected input leaves no marks. Once
    // the lock is released, other predict calls may use the same layers at the same time; the
    // mark's destructor takes the mutex again by itself.
    const CallMark mark(*this, nullptr);
    const EngineCall call;
    const Combination combination{row_copies_through(*layers_), loss_fn_.get()};
    lock.unlock();

    const RowBlocks blocks{rows, combination.members};
    // A single block runs whole on the calling thread, and the interruption is not polled on this
    // path.
    if (blocks.count() == 1) {
        PredictGraph lease;
        Graph& graph = lease.graph();
        Tensor* input = graph.allocate(rows, cols, false);
        input->value = X;
        const Tensor* output = layers_->forward(graph, input);
        Matrix result;
        if (combination.members == 1) {
            result = output->value;
        } else {
            // Sized by samples, not by the output's rows: with 4 members and 10 samples the output
            // has 40 rows and the result 10.
            result.resize(rows, outputs);
            combination(output->value, result);
        }
        // The result has been copied out of the graph's tensors by now. An exception in the pass
        // skips this call.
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
    // Each fetch_add hands out a different index, so no two threads write the same rows of the
    // result and no lock is needed. Relaxed order is enough because the counter carries no other
    // data. With 3 threads and 5 blocks, indices 0 to 4 are worked on, and the later fetches of 5,
    // 6 and 7 end the threads.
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
                const Matrix& output = layers_->forward(own, input)->value;
                if (combination.members == 1) {
                    result.middleRows(start, count) = output;
                } else {
                    combination(output, result.middleRows(start, count));
                }
                // Comes after the copy into the result, because `output` still refers to what this
                // block's forward pass made.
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

// Takes no lock and sets no mark itself: fit_rows and loss call it with their CallMark in place.
// The regularizer plays no part, so the value is the loss without any penalty.
float Model::evaluate_loss(Graph& graph, const MatrixView& X, const MatrixView& y,
                           InterruptionPoll& poll, const float* weights) {
    float sum = 0.0f;
    // An ensemble's loss here is that of its combined prediction, what predict returns.
    const Combination combination{row_copies_through(*layers_), loss_fn_.get()};
    for_each_row_block(graph, *layers_, X, poll,
                       [&](Eigen::Index start, Eigen::Index count, const Tensor& output) {
                           const Matrix* prediction = &output.value;
                           if (combination.members != 1) {
                               // One row per sample in this block: with 2 members and 3 samples,
                               // the output's 6 rows become 3, which then line up with the 3
                               // target rows.
                               Tensor* combined = graph.allocate(
                                   static_cast<std::int32_t>(count),
                                   static_cast<std::int32_t>(output.value.cols()), false);
                               combination(output.value, combined->value);
                               prediction = &combined->value;
                           }
                           // The running sum goes into accumulate and comes back extended, so the
                           // blocks continue one sum instead of averaging their own means, which
                           // would count a short last block too heavily. The null test matters:
                           // adding `start` to a null pointer would no longer read as "no
                           // weights".
                           sum =
                               loss_fn_->accumulate(*prediction, y.middleRows(start, count), sum,
                                                    weights != nullptr ? weights + start : nullptr);
                       });
    // The total covers all the rows, not one block's, so it matches the sum just gathered.
    return loss_fn_->finish(sum, Loss::total_weight(X.rows(), weights));
}

float Model::loss(const MatrixView& X, const MatrixView& y) {
    std::unique_lock<std::recursive_mutex> lock(usage_mutex());
    // Tested first, because the target checks below go through loss_fn_.
    if (!compiled()) {
        throw std::runtime_error("Model must be compiled before computing a loss.");
    }
    require_same_rows(X.rows(), y, "X", "y");
    check_pair(X.rows(), X.cols(), y, "X", "y");
    check_input_through(*layers_, X);
    const CallMark mark(*this, nullptr);
    const EngineCall call;
    lock.unlock();
    Graph graph(false);
    InterruptionPoll poll(nullptr);
    return evaluate_loss(graph, X, y, poll);
}

// Returns a copy made under the mutex. A running fit appends an epoch's losses under the same
// mutex, so a reader on another thread sees both entries of an epoch or neither.
FitResult Model::history() const {
    std::lock_guard<std::recursive_mutex> lock(usage_mutex());
    return history_;
}

// Callers compare the row counts of x and y first, so checking x_rows covers y's rows too. The
// targets come last, as they are checked against the output width that the layers give for x_cols.
void Model::check_pair(Eigen::Index x_rows, Eigen::Index x_cols, const MatrixView& y,
                       const char* x_name, const char* y_name) const {
    checked_count(x_rows, (std::string(x_name) + "'s row count").c_str());
    checked_count(x_cols, (std::string(x_name) + "'s column count").c_str());
    checked_count(y.cols(), (std::string(y_name) + "'s column count").c_str());
    loss_fn_->check_targets(output_width(*layers_, x_cols, x_name), y);
}

// Runs in fit_rows under the mutex, before the mark and before the history is replaced, so a
// rejected fit keeps the earlier history.
void Model::check_fit_arguments(const TrainingRows& X, const MatrixView& y,
                                const FitSettings& options) const {
    const std::int32_t batch_size = options.batch_size;
    if (!compiled()) {
        throw std::runtime_error("Model must be compiled before fitting.");
    }
    require_same_rows(X.rows(), y, "X", "y");
    if (batch_size < 1) {
        throw std::invalid_argument("batch_size must be at least 1, got " +
                                    std::to_string(batch_size) + ".");
    }
    check_pair(X.rows(), X.cols(), y, "X", "y");
    // The values the layers read (category codes).
    if (X.dense() != nullptr) {
        check_input_through(*layers_, *X.dense());
    } else {
        check_sparse_input(*layers_, *X.sparse());
    }
    // True when exactly one of the two is given. After this, a non-null X_val implies a non-null
    // y_val, which the code below dereferences on the strength of X_val alone.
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
        require_same_rows(options.X_val->rows(), *options.y_val, "X_val", "y_val");
        // The row count comparison stays outside the try because its message already names X_val
        // and y_val; only the errors raised inside get the prefix.
        try {
            check_pair(options.X_val->rows(), options.X_val->cols(), *options.y_val, "X_val",
                       "y_val");
            check_input_through(*layers_, *options.X_val);
        } catch (const std::invalid_argument& error) {
            // The loss's own messages name its targets y.
            throw std::invalid_argument(std::string("Validation data: ") + error.what());
        }
    }
}

}  // namespace quillmere::core
