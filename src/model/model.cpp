#include "model/model.hpp"

#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/graph.hpp"
#include "core/products.hpp"
#include "core/random.hpp"
#include "model/early_stopping.hpp"
#include "model/training.hpp"

namespace quillmere::core {

static_assert(Model::predict_block_rows % row_alignment == 0,
              "predict blocks must start on the products' row alignment");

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
    optimizer_->set_parameters(collected);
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
    // Register first: if collecting fails, the model keeps its previous state.
    std::vector<Tensor*> collected = layers_->parameters();
    optimizer->set_parameters(collected);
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
    if (optimizer_->params() != params_) return std::nullopt;
    return optimizer_->export_state();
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
        optimizer->set_parameters(collected);
        optimizer->import_state(std::move(*state));
    }
    optimizer_ = std::move(optimizer);
    loss_fn_ = std::move(loss_fn);
    regularizer_ = std::move(regularizer);
    params_ = std::move(collected);
    params_version_ = layers_->version();
}

Matrix Model::predict(const MatrixView& X) {
    std::unique_lock<std::recursive_mutex> lock(usage_mutex());
    const std::int32_t rows = checked_count(X.rows(), "X's row count");
    const std::int32_t cols = checked_count(X.cols(), "X's column count");
    const Eigen::Index outputs = output_width(*layers_, X.cols(), "X");
    const CallMark mark(*this, nullptr);
    lock.unlock();

    Graph graph(false);
    if (rows < 2 * predict_block_rows) {
        Tensor* input = graph.allocate(rows, cols, false);
        input->value = X;
        const Tensor* output = layers_->forward(graph, input);
        return output->value;
    }
    // Large inputs run block of rows by block of rows, so the intermediate results take the
    // memory of one block rather than of the whole input. Rows are independent and blocks start
    // on multiples of the products' row alignment, so the result is the one-pass result to the
    // bit. The last block takes the remainder, so no block is short.
    Matrix result(rows, outputs);
    Eigen::Index start = 0;
    while (start < rows) {
        const Eigen::Index remaining = rows - start;
        const Eigen::Index count = remaining >= 2 * predict_block_rows ? predict_block_rows : remaining;
        Tensor* input = graph.allocate(static_cast<std::int32_t>(count), cols, false);
        input->value = X.middleRows(start, count);
        const Tensor* output = layers_->forward(graph, input);
        result.middleRows(start, count) = output->value;
        graph.reset();
        start += count;
    }
    return result;
}

void Model::check_fit_arguments(const MatrixView& X, const MatrixView& y,
                                std::int32_t batch_size) const {
    if (!compiled()) {
        throw std::runtime_error("Model must be compiled before fitting.");
    }
    if (X.rows() != y.rows()) {
        throw std::invalid_argument("Number of samples in X and y must match.");
    }
    if (batch_size < 1) {
        throw std::invalid_argument("batch_size must be at least 1, got " +
                                    std::to_string(batch_size) + ".");
    }
    checked_count(X.rows(), "X's row count");
    checked_count(X.cols(), "X's column count");
    checked_count(y.cols(), "y's column count");
    loss_fn_->check_targets(output_width(*layers_, X.cols(), "X"), y);
}

namespace {

void print_progress(std::int32_t epoch, float loss) {
    std::cout << "Epoch " << epoch << " | Loss: " << loss << "\n" << std::flush;
}

}  // namespace

// The order of a fit call:
//  1. every argument check, before any draw or allocation, so a rejected call changes nothing;
//  2. the marks, and the parameters collected again if a container below changed since;
//  3. per epoch: shuffle, the batches (forward, loss, backward, penalty, step, zeroed gradients),
//     the progress line, early stopping.
FitResult Model::fit(const MatrixView& X, const MatrixView& y, std::int32_t epochs,
                     std::int32_t batch_size, float tol, std::int32_t n_iter_no_change,
                     bool verbose, std::optional<std::uint32_t> seed) {
    std::unique_lock<std::recursive_mutex> lock(usage_mutex());
    check_fit_arguments(X, y, batch_size);
    const CallMark mark(*this, optimizer_.get());
    // A container below may have grown since the parameters were collected; and an optimizer
    // shared with another model serves whichever model registered last. Training this model must
    // update exactly this model's current parameters, never another's (which may be gone).
    if (params_version_ != layers_->version() || optimizer_->params() != params_) {
        register_parameters();
    }
    lock.unlock();

    FitResult result;
    // With no epoch to run there is nothing to draw, copy or train; returning before the sample
    // order is built keeps a huge empty input from costing memory.
    if (epochs <= 0) return result;
    EpochTrainer trainer(*layers_, *loss_fn_, regularizer_.get(), *optimizer_, params_, X, y,
                         batch_size);
    EarlyStopping early_stopping(tol, n_iter_no_change);
    CallGenerator generator(seed);
    const std::int32_t print_interval = std::max(epochs / 10, 1);
    for (std::int32_t epoch = 0; epoch < epochs; ++epoch) {
        const float epoch_loss = trainer.run_epoch(generator.generator(), generator.mutex());
        result.epoch_losses.push_back(epoch_loss);
        if (verbose && (epoch % print_interval == 0 || epoch == epochs - 1)) {
            print_progress(epoch, epoch_loss);
        }
        if (early_stopping.should_stop(epoch_loss)) {
            result.stopped_early = epoch + 1 < epochs;
            break;
        }
    }
    return result;
}

}  // namespace quillmere::core
