#pragma once
// What Model.fit makes of its Python arguments beyond the arrays' own conversion: the weights'
// view, validation_data's tuple, and the warning when a fit diverged.

#include <optional>

#include <pybind11/pybind11.h>

#include "bindings/matrix_argument.hpp"
#include "kernels/tensor.hpp"
#include "model/model.hpp"

namespace quillmere::bindings {


// The arrays a fit read, named as the warning names them: X dense, or sparse.
struct FitInputs {
    const core::MatrixView* X;
    const core::SparseRowsView* sparse_X;
    const core::MatrixView& y;
    const core::MatrixView* X_val;
    const core::MatrixView* y_val;
};

// One warning for the first epoch whose loss (or validation loss) was not finite: when the inputs
// hold NaN or infinity it names them, otherwise it points at the usual cause, a learning rate too
// large for the scale of the data. (With no samples the loss is NaN by definition: no warning.)
void warn_if_diverged(const core::FitResult& result, const FitInputs& inputs);

// The weights as the engine reads them; ValueError unless one-dimensional.
core::WeightView weight_view(const WeightArray& weights, const char* what);

// validation_data: (X_val, y_val) or (X_val, y_val, weights), converted as fit's own array
// arguments are. The casters own any converted copies, so they live as long as the fit call.
struct ValidationArgs {
    pybind11::detail::make_caster<MatrixArgument> X, y;
    pybind11::detail::make_caster<WeightArgument> weight_caster;
    std::optional<WeightArray> weights;

    explicit ValidationArgs(const pybind11::sequence& data) {
        if (data.size() != 2 && data.size() != 3) {
            throw pybind11::type_error(
                "validation_data must be (X_val, y_val) or (X_val, y_val, "
                "sample_weight), got a tuple of " +
                std::to_string(data.size()) + ".");
        }
        if (!X.load(data[0], true) || !y.load(data[1], true)) {
            throw pybind11::type_error(
                "validation_data must hold two 2-D arrays of numbers (X_val, "
                "y_val) and optionally their weights.");
        }
        if (data.size() == 3 && !data[2].is_none()) {
            if (!weight_caster.load(data[2], true)) {
                throw pybind11::type_error(
                    "validation_data's third entry must be an array of numbers, "
                    "one weight per row.");
            }
            weights.emplace(pybind11::detail::cast_op<const WeightArgument&>(weight_caster));
        }
    }
    const core::MatrixView& X_view() { return pybind11::detail::cast_op<const MatrixArgument&>(X); }
    const core::MatrixView& y_view() { return pybind11::detail::cast_op<const MatrixArgument&>(y); }
};

}  // namespace quillmere::bindings
