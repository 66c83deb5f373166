// Model::fit: the epochs of a fit, their progress lines, the best values and early stopping.

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <mutex>
#include <sstream>
#include <vector>

#include "core/graph.hpp"
#include "core/random.hpp"
#include "kernels/parallel.hpp"
#include "model/best_values.hpp"
#include "model/call_mark.hpp"
#include "model/early_stopping.hpp"
#include "model/model.hpp"
#include "model/training.hpp"

namespace quillmere::core {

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
FitResult Model::fit_rows(const TrainingRows& X, const MatrixView& y, const FitSettings& options) {
    const std::int32_t epochs = options.epochs;
    std::unique_lock<std::recursive_mutex> lock(usage_mutex());
    check_fit_arguments(X, y, options);
    const CallMark mark(*this, optimizer_.get());
    // Counted while it runs: calls at once share the cores (engine_threads).
    const EngineCall call;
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
    // The validation loss is one weighted mean over all the validation rows: its weights are
    // scaled once, as each batch scales its own (see Loss::scale_to_unit).
    const float* val_weight = options.val_weight != nullptr ? options.val_weight->data : nullptr;
    std::vector<float> scaled_val_weight;
    if (val_weight != nullptr && options.val_weight->size > 0) {
        const float* end = val_weight + options.val_weight->size;
        const float largest = *std::max_element(val_weight, end);
        if (largest > 0.0f && std::ilogb(largest) != 0) {
            scaled_val_weight.assign(val_weight, end);
            Loss::scale_to_unit(scaled_val_weight.data(), options.val_weight->size, largest);
            val_weight = scaled_val_weight.data();
        }
    }
    Graph validation_graph(false);
    EarlyStopping early_stopping(options.tol, options.n_iter_no_change);
    BestValues best(params_, options.restore_best);
    const std::int32_t print_interval = std::max(epochs / 10, 1);
    for (std::int32_t epoch = 0; epoch < epochs; ++epoch) {
        poll.check();
        EpochLog log{epoch, trainer.run_epoch(poll), std::numeric_limits<float>::quiet_NaN(),
                     validated};
        if (validated) {
            log.val_loss =
                evaluate_loss(validation_graph, *options.X_val, *options.y_val, poll, val_weight);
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
