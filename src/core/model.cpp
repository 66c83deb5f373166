#include "core/model.hpp"

#include <iostream>
#include <limits>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>

#include "core/graph.hpp"
#include "core/products.hpp"
#include "core/random.hpp"

namespace quillmere::core {

static_assert(Model::predict_block_rows % row_alignment == 0,
              "predict blocks must start on the products' row alignment");

Model::Model() : layers_(std::make_shared<layers::Sequential>()) {}

// Marks the model, its containers and (for fit) the optimizer as used by a running call, for the
// call's lifetime. Constructed with usage_mutex() held.
class Model::CallMark {
public:
    CallMark(Model& model, Optimizer* optimizer) : model_(model), optimizer_(optimizer) {
        if (optimizer_ != nullptr) {
            if (optimizer_->usage().active()) {
                throw std::runtime_error("The optimizer is already in use by another fit call.");
            }
            optimizer_->usage().acquire();
            optimizer_->trainers().acquire();
        }
        model_.in_use_.acquire();
        model_.layers_->acquire_tree(optimizer_ != nullptr);
    }
    ~CallMark() {
        std::lock_guard<std::recursive_mutex> lock(usage_mutex());
        model_.layers_->release_tree(optimizer_ != nullptr);
        model_.in_use_.release();
        if (optimizer_ != nullptr) {
            optimizer_->trainers().release();
            optimizer_->usage().release();
        }
    }
    CallMark(const CallMark&) = delete;
    CallMark& operator=(const CallMark&) = delete;

private:
    Model& model_;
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

void Model::register_parameters() {
    std::vector<Tensor*> collected = layers_->parameters();
    optimizer_->set_parameters(collected);
    params_ = std::move(collected);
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
}

std::optional<OptimizerState> Model::optimizer_state() const {
    std::lock_guard<std::recursive_mutex> lock(usage_mutex());
    if (!compiled()) return std::nullopt;
    // Checked first: a fit on another thread may be replacing the optimizer's parameter list.
    if (optimizer_->trainers().elsewhere()) {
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
}

Matrix Model::predict(const MatrixView& X) {
    std::unique_lock<std::recursive_mutex> lock(usage_mutex());
    const std::int32_t rows = checked_count(X.rows(), "X's row count");
    const std::int32_t cols = checked_count(X.cols(), "X's column count");
    const Eigen::Index outputs = layers_->output_width(X.cols(), "X");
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

void Model::fit(const MatrixView& X, const MatrixView& y, std::int32_t epochs,
                std::int32_t batch_size, float tol, std::int32_t n_iter_no_change, bool verbose,
                std::optional<std::uint32_t> seed) {
    std::unique_lock<std::recursive_mutex> lock(usage_mutex());
    if (!compiled()) {
        throw std::runtime_error("Model must be compiled before fitting.");
    }
    if (X.rows() != y.rows()) {
        throw std::invalid_argument("Number of samples in X and y must match.");
    }
    // Everything a batch relies on is checked before the first draw or allocation, so a rejected
    // call changes nothing and prints nothing.
    if (batch_size < 1) {
        throw std::invalid_argument("batch_size must be at least 1, got " +
                                    std::to_string(batch_size) + ".");
    }
    const std::int32_t n = checked_count(X.rows(), "X's row count");
    const std::int32_t x_cols = checked_count(X.cols(), "X's column count");
    const std::int32_t y_cols = checked_count(y.cols(), "y's column count");
    const Eigen::Index outputs = layers_->output_width(X.cols(), "X");
    if (y.cols() != outputs) {
        throw std::invalid_argument("y has " + std::to_string(y.cols()) +
                                    " columns but the model gives " + std::to_string(outputs) +
                                    " outputs.");
    }
    if (outputs == 0 && n > 0 && dynamic_cast<const SoftmaxCrossEntropyLoss*>(loss_fn_.get())) {
        throw std::invalid_argument("SoftmaxCrossEntropyLoss needs at least one output column.");
    }
    const CallMark mark(*this, optimizer_.get());
    lock.unlock();

    // With no epoch to run there is nothing to draw, copy or train; returning before the index
    // sequence is built keeps a huge empty input from costing memory.
    if (epochs <= 0) return;
    Graph graph(true);
    CallGenerator generator(seed);
    std::vector<std::int32_t> index(static_cast<std::size_t>(n));
    std::iota(index.begin(), index.end(), 0);

    // An optimizer shared with another model serves whichever model registered last; training this
    // model with it must update this model's parameters, never another's (which may be gone).
    if (optimizer_->params() != params_) {
        optimizer_->set_parameters(params_);
    }

    // The epoch's reordered copies, made once and overwritten by every epoch, so each batch is one
    // block of consecutive rows.
    Matrix shuffled_X(n, x_cols);
    Matrix shuffled_y(n, y_cols);
    float best_loss = std::numeric_limits<float>::infinity();
    std::int32_t epochs_without_improvement = 0;
    const std::int32_t print_interval = std::max(epochs / 10, 1);

    for (std::int32_t epoch = 0; epoch < epochs; ++epoch) {
        generator.draw([&](std::mt19937& g) { shuffle_indices(index.data(), index.data() + n, g); });
        // Row i goes to position index[i]: the sequence says where each sample goes.
        for (std::int32_t i = 0; i < n; ++i) {
            shuffled_X.row(index[i]) = X.row(i);
            shuffled_y.row(index[i]) = y.row(i);
        }

        float loss_sum = 0.0f;
        std::int32_t batch_count = 0;
        for (std::int64_t start = 0; start < n; start += batch_size) {
            const auto rows = static_cast<std::int32_t>(std::min<std::int64_t>(batch_size, n - start));
            Tensor* input = graph.allocate(rows, x_cols, false);
            input->value = shuffled_X.middleRows(start, rows);
            Tensor* target = graph.allocate(rows, y_cols, false);
            target->value = shuffled_y.middleRows(start, rows);

            Tensor* prediction = layers_->forward(graph, input);
            loss_sum += loss_fn_->compute(*prediction, target->value);
            ++batch_count;
            graph.backward();
            if (regularizer_) {
                loss_sum += regularizer_->apply(params_);
            }
            optimizer_->step();
            for (Tensor* parameter : optimizer_->params()) {
                if (parameter->requires_grad) {
                    parameter->grad.setZero();
                }
            }
            graph.reset();
        }

        const float epoch_loss = loss_sum / static_cast<float>(batch_count);
        if (verbose && (epoch % print_interval == 0 || epoch == epochs - 1)) {
            std::cout << "Epoch " << epoch << " | Loss: " << epoch_loss << "\n" << std::flush;
        }
        // A NaN difference is not greater than tol, so a NaN loss never improves.
        if (best_loss - epoch_loss > tol) {
            best_loss = epoch_loss;
            epochs_without_improvement = 0;
        } else if (++epochs_without_improvement >= n_iter_no_change) {
            break;
        }
    }
}

}  // namespace quillmere::core
