// The Model class: training and prediction, and the record of the last fit. Its other concerns
// have files of their own: fit's arguments and divergence warning (fit_arguments), progress lines
// and callbacks (fit_callbacks), pickling (model_pickling), repr and summary (model_repr), and the
// native side of its file (model_file_helpers; Model.save and Model.load are written in Python,
// in src/vantik/_model_file.py, over what vantik._engine.model_description gives and
// vantik._engine.build makes).

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include "bindings/aligned_input.hpp"
#include "bindings/argument_errors.hpp"
#include "bindings/bindings.hpp"
#include "bindings/fit_arguments.hpp"
#include "bindings/fit_callbacks.hpp"
#include "bindings/matrix_argument.hpp"
#include "bindings/model_class.hpp"
#include "bindings/signal_poll.hpp"
#include "bindings/state.hpp"
#include "bindings/without_gil.hpp"
#include "model/model.hpp"

namespace py = pybind11;

namespace quillmere::bindings {

namespace {

// Sorted keys: "loss" comes before "val_loss".
std::map<std::string, std::vector<float>> history_dict(const core::FitResult& result) {
    std::map<std::string, std::vector<float>> history;
    if (!result.started) return history;
    history["loss"] = result.epoch_losses;
    if (result.validated) history["val_loss"] = result.val_losses;
    return history;
}

}  // namespace

void bind_model(py::module_& m) {
    ModelClass model(m, "Model");
    model.def(py::init<>())
        .def("add", held(&core::Model::add), py::arg("layer").none(false))
        .def("compile", held(&core::Model::compile), py::arg("optimizer"), py::arg("loss_fn"),
             py::arg("regularizer") = py::none())
        // Training and prediction run without the interpreter lock: the arguments are converted
        // first and the lock is taken back before the result or an error is converted.
        .def(
            "fit",
            [](const std::shared_ptr<core::Model>& self, const FitRowsArgument& X,
               const MatrixArgument& y, std::int32_t epochs, std::int32_t batch_size, float tol,
               std::int32_t n_iter_no_change, bool verbose,
               const std::optional<py::sequence>& validation_data, bool restore_best,
               const std::optional<py::function>& callback, const std::string& progress,
               std::optional<std::uint32_t> seed,
               const std::optional<WeightArgument>& sample_weight, bool shuffle,
               const std::string& epoch_loss) {
                core::FitSettings options;
                options.epochs = epochs;
                options.batch_size = batch_size;
                options.tol = tol;
                options.n_iter_no_change = n_iter_no_change;
                options.verbose = verbose;
                options.seed = seed;
                if (progress == "python") {
                    options.progress = write_to_sys_stdout;
                } else if (progress != "stdout") {
                    throw py::value_error("progress must be 'stdout' or 'python', got " +
                                          std::string(py::repr(py::str(progress))) + ".");
                }
                std::optional<ValidationArgs> validation;
                std::optional<AlignedInput> X_val, y_val;
                core::WeightView train_weights, val_weights;
                if (validation_data) {
                    validation.emplace(*validation_data);
                    options.X_val = &X_val.emplace(validation->X_view()).view();
                    options.y_val = &y_val.emplace(validation->y_view()).view();
                    if (validation->weights) {
                        val_weights = weight_view(*validation->weights, "The validation weights");
                        options.val_weight = &val_weights;
                    }
                }
                if (sample_weight) {
                    train_weights = weight_view(*sample_weight, "sample_weight");
                    options.sample_weight = &train_weights;
                }
                options.shuffle = shuffle;
                if (epoch_loss == "sample_mean") {
                    options.epoch_loss = core::EpochLoss::SampleMean;
                } else if (epoch_loss != "batch_mean") {
                    throw py::value_error("epoch_loss must be 'batch_mean' or 'sample_mean', got " +
                                          std::string(py::repr(py::str(epoch_loss))) + ".");
                }
                options.restore_best = restore_best;
                if (callback) options.on_epoch = epoch_callback(*callback);
                options.interruption = signal_poll_for_this_thread();
                const AlignedInput aligned_y(y);
                if (X.sparse) {
                    const core::FitResult result = without_gil(
                        [&] { return self->fit(*X.sparse, aligned_y.view(), options); });
                    warn_if_diverged(result, {nullptr, &*X.sparse, aligned_y.view(), options.X_val,
                                              options.y_val});
                    return;
                }
                const AlignedInput aligned_X(*X.dense);
                const core::FitResult result = without_gil(
                    [&] { return self->fit(aligned_X.view(), aligned_y.view(), options); });
                warn_if_diverged(result, {&aligned_X.view(), nullptr, aligned_y.view(),
                                          options.X_val, options.y_val});
            },
            py::arg("X"), py::arg("y"), py::arg("epochs"), py::arg("batch_size") = 32,
            py::arg("tol") = 1e-4f, py::arg("n_iter_no_change") = 10, py::arg("verbose") = true,
            // Everything after the original seven is keyword-only.
            py::kw_only(), py::arg("validation_data") = py::none(), py::arg("restore_best") = false,
            py::arg("callback") = py::none(), py::arg("progress") = "stdout",
            py::arg("seed") = py::none(), py::arg("sample_weight") = py::none(),
            py::arg("shuffle") = true, py::arg("epoch_loss") = "batch_mean")
        .def(
            "predict",
            [](const std::shared_ptr<core::Model>& self, const MatrixArgument& X) {
                const AlignedInput aligned(X);
                return without_gil(
                    [&] { return self->predict(aligned.view(), signal_poll_for_this_thread()); });
            },
            py::arg("X"))
        // The same Python objects that were added, as long as they live.
        .def_property_readonly(
            "layers",
            [](const std::shared_ptr<core::Model>& self) { return layer_tuple(self->layers()); })
        .def_property_readonly(
            "history",
            [](const std::shared_ptr<core::Model>& self) { return history_dict(self->history()); },
            "The last fit's losses per epoch: {'loss': [...]} plus 'val_loss' with validation "
            "data; {} before any fit.")
        .def_property_readonly(
            "epochs_run",
            [](const std::shared_ptr<core::Model>& self) {
                return self->history().epoch_losses.size();
            },
            "The number of epochs the last fit completed.")
        .def_property_readonly(
            "stopped_early",
            [](const std::shared_ptr<core::Model>& self) { return self->history().stopped_early; },
            "Whether the last fit ended before its epochs ran out (early stopping or a callback).");
    bind_model_repr(model);
    bind_model_pickling(model);
    // Model.save and Model.load (and to_onnx below) are written in Python over vantik._engine's
    // helpers, yet called from here: they are methods of this native class, and `import vantik`
    // is this module and imports no Python part, so nothing in Python can add them to the class
    // before a user calls them. What remains native on the way is this lookup of the Python
    // function on first use; the work runs one way, Python over the engine's helpers.
    model
        .def(
            "save",
            [](const std::shared_ptr<core::Model>& self, const py::object& path) {
                const py::object instance = py::cast(self);
                call_python("vantik._model_file", "save", py::handle(instance), py::handle(path));
            },
            py::arg("path"))
        .def_static(
            "load",
            [](const py::object& path) {
                return call_python("vantik._model_file", "load", py::handle(path))
                    .cast<std::shared_ptr<core::Model>>();
            },
            py::arg("path"))
        // ONNX export is written in Python (vantik/_onnx.py), imported on first use; called like
        // save and load, so a daemon thread ended at exit inside it parks.
        .def(
            "to_onnx",
            [](const std::shared_ptr<core::Model>& self) {
                const py::object instance = py::cast(self);
                return py::bytes(call_python("vantik._onnx", "to_onnx", py::handle(instance)));
            },
            "The model as the bytes of an ONNX file: input X (float32, [batch, inputs]), output Y "
            "(what predict returns).")
        .def(
            "export_onnx",
            [](const std::shared_ptr<core::Model>& self, const py::object& path) {
                const py::object instance = py::cast(self);
                call_python("vantik._onnx", "export_onnx", py::handle(instance), py::handle(path));
            },
            py::arg("path"), "Write the model as an ONNX file to a path or a binary file object.");
    // Their arguments are often large arrays: mistakes are named, never printed.
    report_argument_mistakes_briefly(model, "fit", {"seed"});
    report_argument_mistakes_briefly(model, "predict");

    bind_model_file_helpers(m);
}

}  // namespace quillmere::bindings
