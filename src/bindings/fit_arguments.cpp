/*
 * Checks a fit's weights on the way in and explains a diverged fit on the way out.
 * warn_if_diverged walks the epoch losses, and at the first bad one has the inputs scanned row by
 * row, which decides the advice its warning gives.
 */
#include "bindings/fit_arguments.hpp"

#include <cmath>
#include <string>
#include <utility>

namespace py = pybind11;

namespace quillmere::bindings {

namespace {

// The first row of `data` holding NaN or infinity, or -1.
Eigen::Index first_non_finite_row(const core::MatrixView& data) {
    for (Eigen::Index i = 0; i < data.rows(); ++i) {
        if (!data.row(i).allFinite()) return i;
    }
    return -1;
}

// Only stored entries are looked at: row i owns the values from offsets[i] up to, but not
// including, offsets[i + 1]. With offsets 0, 2, 2, 5, row 1 is empty and passed over, and a NaN at
// entry 3 is reported as row 2.
Eigen::Index first_non_finite_row(const core::SparseRowsView& data) {
    for (Eigen::Index i = 0; i < data.rows; ++i) {
        for (std::int64_t e = data.offsets[i]; e < data.offsets[i + 1]; ++e) {
            if (!std::isfinite(data.values[e])) return i;
        }
    }
    return -1;
}

// What is not finite among the inputs ("X holds NaN or infinity (first in row 3)"), or "".
// Only ever run after a divergence, so training itself never pays for the scan.
std::string non_finite_inputs(const FitInputs& inputs) {
    const std::pair<const char*, const core::MatrixView*> named[] = {
        {"X", inputs.X},
        {"y", &inputs.y},
        {"the validation X", inputs.X_val},
        {"the validation y", inputs.y_val}};
    std::string found;
    if (inputs.sparse_X != nullptr) {
        const Eigen::Index row = first_non_finite_row(*inputs.sparse_X);
        if (row >= 0) found = "X holds NaN or infinity (first in row " + std::to_string(row) + ")";
    }
    for (const auto& [name, data] : named) {
        if (data == nullptr) continue;
        const Eigen::Index row = first_non_finite_row(*data);
        if (row < 0) continue;
        found += std::string(found.empty() ? "" : "; ") + name +
                 " holds NaN or infinity (first in row " + std::to_string(row) + ")";
    }
    return found;
}

}  // namespace

void warn_if_diverged(const core::FitResult& result, const FitInputs& inputs) {
    for (std::size_t epoch = 0; epoch < result.epoch_losses.size(); ++epoch) {
        // When X is null, sparse_X is dereferenced, so one of the two must be set.
        const bool trained = (inputs.X != nullptr ? inputs.X->rows() : inputs.sparse_X->rows) > 0;
        const float loss = result.epoch_losses[epoch];
        // The size test comes first, so X_val is dereferenced only when this epoch has a
        // validation loss. An epoch without one gets 0 below, which counts as finite.
        const bool validated = epoch < result.val_losses.size() && inputs.X_val->rows() > 0;
        const float val_loss = validated ? result.val_losses[epoch] : 0.0f;
        const bool bad_loss = trained && !std::isfinite(loss);
        if (!bad_loss && std::isfinite(val_loss)) continue;
        const float shown = bad_loss ? loss : val_loss;
        const char* value = std::isnan(shown) ? "nan" : (shown > 0 ? "inf" : "-inf");
        const std::string inputs_found = non_finite_inputs(inputs);
        const std::string message =
            "training diverged at epoch " + std::to_string(epoch) + ": the " +
            (bad_loss ? "loss" : "validation loss") + " is " + value +
            (inputs_found.empty() ? "; lower the learning rate or scale the targets"
                                  : "; " + inputs_found + ": remove or impute those values");
        // A nonzero result means that Python's warning filters turned the warning into an
        // exception; the error is already set, and the throw carries it to the caller.
        if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) {
            throw py::error_already_set();
        }
        return;
    }
}

core::WeightView weight_view(const WeightArray& weights, const char* what) {
    if (weights.ndim() != 1) {
        throw py::value_error(std::string(what) +
                              " must be one-dimensional, one weight per row; "
                              "got " +
                              std::to_string(weights.ndim()) + " dimensions.");
    }
    // The length is taken as it is; it is not compared with the number of rows here.
    return {weights.data(), weights.shape(0)};
}

}  // namespace quillmere::bindings
