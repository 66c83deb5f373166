#pragma once
// Everything a fit call is given besides its arrays, and what it records.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "core/interruption.hpp"
#include "kernels/tensor.hpp"

namespace quillmere::core {

// An epoch's loss: the plain mean of its batch losses, or their mean weighted by the rows each
// batch was given, which is the mean loss per sample when the last batch is short.
enum class EpochLoss { BatchMean, SampleMean };

// What one fit call did: one entry per epoch completed (trained and, with validation data,
// validated), also when the call ended with an exception.
struct FitResult {
    bool started = false;             // a fit call passed its checks (false: no fit yet)
    std::vector<float> epoch_losses;  // as printed
    std::vector<float> val_losses;    // one per epoch when validation data was given, else empty
    bool validated = false;           // validation data was given
    bool stopped_early =
        false;  // ended by early stopping or the epoch hook before `epochs` ran out
};

// Handed to the epoch hook after every completed epoch.
struct EpochLog {
    std::int32_t epoch;
    float loss;
    float val_loss;  // NaN without validation data
    bool validated;
};

// A caller's one-dimensional array of weights, read in place.
struct WeightView {
    const float* data = nullptr;
    Eigen::Index size = 0;
};

// A caller's compressed sparse row matrix (rows x cols), read in place: row i holds values[k] at
// column indices[k] for k from offsets[i] to offsets[i + 1] - 1, and 0 everywhere else. `stored`
// is the length of indices and values. Model::fit checks the structure before anything else:
// offsets from 0 to at most `stored`, never falling, and each row's columns rising (each given
// once, as in a matrix with its duplicates summed and its indices sorted).
struct SparseRowsView {
    Eigen::Index rows = 0;
    Eigen::Index cols = 0;
    const std::int64_t* offsets = nullptr;  // rows + 1 of them
    const std::int32_t* indices = nullptr;
    const float* values = nullptr;
    Eigen::Index stored = 0;
};

struct FitSettings {
    // Epochs to run at most (none when <= 0), rows per mini-batch (at least 1).
    std::int32_t epochs = 1;
    std::int32_t batch_size = 32;
    // Early stopping: the watched loss must improve on its best by more than tol at least once
    // every n_iter_no_change epochs.
    float tol = 1e-4f;
    std::int32_t n_iter_no_change = 10;
    // Write a progress line every tenth of the epochs and at the last.
    bool verbose = true;
    // Validation data: both or neither. After every epoch the loss on them (no penalty, no
    // gradient) is recorded, printed, and watched by early stopping instead of the training loss.
    const MatrixView* X_val = nullptr;
    const MatrixView* y_val = nullptr;
    // Sample weights (see core/loss.hpp for the weighted loss): one per row of X, and of X_val;
    // null: every row weighs 1. Each must be finite and >= 0, and not all 0 when there are rows.
    // A row of weight 0 has no influence at all: the batches leave it out.
    const WeightView* sample_weight = nullptr;
    const WeightView* val_weight = nullptr;
    // At the end of a fit that was not ended by an exception, put back the parameter values of
    // the epoch with the lowest watched loss.
    bool restore_best = false;
    // Called after every completed epoch; true stops training after it. Must not be copied by the
    // engine (it may hold references that only the caller may count).
    std::function<bool(const EpochLog&)> on_epoch;
    // Receives each progress line without its newline; empty: the line goes to std::cout.
    std::function<void(const std::string&)> progress;
    // Polled at batch and row-block boundaries; null: never polled.
    Interruption* interruption = nullptr;
    // False: every epoch trains the rows in their given order, and nothing is drawn for it.
    bool shuffle = true;
    // How an epoch's loss is made from its batches' losses (each with its penalty).
    EpochLoss epoch_loss = EpochLoss::BatchMean;
    // With a seed, the epochs' shuffles come from a generator of the call's own, seeded once at
    // the start; without, from the shared generator.
    std::optional<std::uint32_t> seed;
};

}  // namespace quillmere::core
