#pragma once
// Model: the object a user assembles and trains. It owns a Sequential of its own and shares the
// layers, optimizer, loss and regularizer it is given (it copies none of them, so training shows
// through the caller's own layer objects). It is compiled exactly when optimizer and loss are set.
// params is the model's parameter list, each tensor once; the optimizer holds the same list. It
// is collected at compile and at add, and again by fit when a container below changed since.
// While fit or predict runs (without the interpreter lock), the objects it uses are marked (see
// core/usage.hpp): structural changes from other threads are refused with std::runtime_error, an
// optimizer serves one fit at a time, and a layer being trained by one thread cannot be read or
// trained by another.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "core/layer.hpp"
#include "core/loss.hpp"
#include "core/optimizer.hpp"
#include "core/regularizer.hpp"
#include "core/usage.hpp"
#include "layers/sequential.hpp"
#include "model/fit_settings.hpp"

namespace quillmere::core {

class TrainingRows;  // model/training.hpp

// What a saved model holds, copied at one moment: each distinct layer once with its kind, settings,
// tensors and children (a container after its children, see layer_graph), the indices of the
// model's own layers, what compile stored, and the optimizer's state when it is current.
struct ModelDescription {
    struct Entry {
        const Kind<Layer>* kind;
        std::vector<SettingValue> settings;
        std::vector<Matrix> tensors;
        std::vector<std::size_t> children;
    };
    template <typename Base>
    struct Part {
        const Kind<Base>* kind;
        std::vector<SettingValue> settings;
    };
    std::vector<Entry> layers;
    std::vector<std::size_t> model;
    std::optional<Part<Optimizer>> optimizer;
    std::optional<Part<Loss>> loss;
    std::optional<Part<Regularizer>> regularizer;
    std::optional<OptimizerState> optimizer_state;
};

class Model {
public:
    Model();

    // Appends the layer; on a compiled model collects the parameters again and re-registers them.
    void add(std::shared_ptr<Layer> layer);

    // Checks (std::invalid_argument when optimizer or loss is missing) before changing anything,
    // stores the three (an empty regularizer removes a previous one) and registers the parameters.
    void compile(std::shared_ptr<Optimizer> optimizer, std::shared_ptr<Loss> loss_fn,
                 std::shared_ptr<Regularizer> regularizer);

    // A forward pass on a graph that records nothing; a new matrix of the last layer's output.
    // Inputs of predict_split_rows rows or more run in blocks of predict_block_rows rows (the
    // last one longer) with the same result, polling `interruption` between blocks (smaller
    // ones never poll it). Blocks of 768 rows keep a block's activations in a core's own cache
    // (faster than larger blocks: docs/design-figures.md), and each thread keeps its block graph
    // between calls, so a call of a few thousand rows
    // makes no fresh pages either.
    Matrix predict(const MatrixView& X, Interruption* interruption = nullptr);
    static constexpr Eigen::Index predict_block_rows = 16 * 48;
    static constexpr Eigen::Index predict_split_rows = 2 * predict_block_rows;

    // The loss of the whole set (X, y) with the current parameters: no penalty, no gradient, no
    // random draw; computed in predict's blocks, with the one-pass value to the bit. The checks
    // and marks are predict's, plus the loss's check of y.
    float loss(const MatrixView& X, const MatrixView& y);

    // Mini-batch training; see fit.cpp for the order of every step. Returns history().
    // Throws Interrupted when settings.interruption asked to stop (see core/interruption.hpp).
    FitResult fit(const MatrixView& X, const MatrixView& y, const FitSettings& settings);
    // The same fit of a sparse X (its structure checked first, std::invalid_argument): the same
    // results to the bit as the dense X of the same values.
    FitResult fit(const SparseRowsView& X, const MatrixView& y, const FitSettings& settings);

    // What the last fit call that passed its checks did, up to its last completed epoch (also
    // while it runs); empty before any fit. A copy, safe to take from any thread.
    FitResult history() const;

    const std::vector<Tensor*>& params() const { return params_; }
    bool compiled() const { return optimizer_ && loss_fn_; }
    // The layers added to this model, in order.
    const std::vector<std::shared_ptr<Layer>>& layers() const { return layers_->children(); }
    // What compile stored (empty pointers before).
    const std::shared_ptr<Optimizer>& optimizer() const { return optimizer_; }
    const std::shared_ptr<Loss>& loss_fn() const { return loss_fn_; }
    const std::shared_ptr<Regularizer>& regularizer() const { return regularizer_; }

    // The optimizer's state when it serves this model's current parameter list; nothing when the
    // model is not compiled, the optimizer last served another model, or a container below grew
    // since (the next fit starts the state afresh). std::runtime_error while a fit on another
    // thread steps the optimizer (for this model or any other).
    std::optional<OptimizerState> optimizer_state() const;

    // Everything a saved model holds, under the usage lock. std::runtime_error while a fit on
    // another thread trains a layer or steps the optimizer.
    ModelDescription describe() const;

    // How a saved model comes back: stores the three like compile. Given a state, the optimizer is
    // registered and takes the state; without one it keeps serving what it served, and the first
    // fit registers it afresh, as it would have for the saved model. Checks everything (including
    // the state, std::invalid_argument) before changing anything.
    void restore(std::shared_ptr<Optimizer> optimizer, std::shared_ptr<Loss> loss_fn,
                 std::shared_ptr<Regularizer> regularizer, std::optional<OptimizerState> state);

private:
    class CallMark;
    // Collects the parameters and registers them with the optimizer; the caller holds
    // usage_mutex().
    void register_parameters();
    // Every check fit makes before it draws or allocates anything.
    void check_fit_arguments(const TrainingRows& X, const MatrixView& y,
                             const FitSettings& settings) const;
    // Both fits, after their own checks.
    FitResult fit_rows(const TrainingRows& X, const MatrixView& y, const FitSettings& settings);
    // The output width for predict's X; the message for a mismatch says how to pass one sample
    // when X is one column that would fit as one row.
    Eigen::Index predict_width(const MatrixView& X) const;
    // The counts of X and y fit in 32 bits and y suits the outputs for X; messages name the two.
    void check_pair(Eigen::Index x_rows, Eigen::Index x_cols, const MatrixView& y,
                    const char* x_name, const char* y_name) const;
    // loss() without its checks and marks, on `graph`, checking `poll` between blocks; with
    // `weights` (one per row), the weighted loss.
    float evaluate_loss(Graph& graph, const MatrixView& X, const MatrixView& y,
                        InterruptionPoll& poll, const float* weights = nullptr);
    // This model's Sequential and every distinct layer below it; the caller holds usage_mutex().
    const std::vector<Layer*>& members();

    std::shared_ptr<layers::Sequential> layers_;
    std::shared_ptr<Optimizer> optimizer_;
    std::shared_ptr<Loss> loss_fn_;
    std::shared_ptr<Regularizer> regularizer_;
    std::vector<Tensor*> params_;
    std::uint64_t params_version_ = 0;  // layers_->version() when params_ was collected
    std::vector<Layer*> members_;
    std::uint64_t members_version_ = ~std::uint64_t{0};
    Usage in_use_;
    FitResult history_;  // guarded by usage_mutex()
};

}  // namespace quillmere::core
