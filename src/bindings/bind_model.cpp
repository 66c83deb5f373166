// The Model class: training, prediction, its record, its pickling (flat, see bindings.hpp), its
// repr and summary, and the native side of its file (Model.save and Model.load are written in
// Python, in src/vantik/_model_file.py, over what vantik._engine.model_description gives and
// vantik._engine.build makes).

#include <cmath>
#include <mutex>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
#include "bindings/kinds.hpp"
#include "bindings/matrix_argument.hpp"
#include "bindings/state.hpp"
#include "bindings/signal_poll.hpp"
#include "bindings/without_gil.hpp"
#include "core/usage.hpp"
#include "layers/sequential.hpp"
#include "model/model.hpp"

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

// The arrays a fit read, named as the warning names them.
struct FitInputs {
    const core::MatrixView& X;
    const core::MatrixView& y;
    const core::MatrixView* X_val;
    const core::MatrixView* y_val;
};

// What is not finite among the inputs ("X holds NaN or infinity (first in row 3)"), or "".
// Only ever run after a divergence, so training itself never pays for the scan.
std::string non_finite_inputs(const FitInputs& inputs) {
    const std::pair<const char*, const core::MatrixView*> named[] = {
        {"X", &inputs.X}, {"y", &inputs.y}, {"the validation X", inputs.X_val},
        {"the validation y", inputs.y_val}};
    std::string found;
    for (const auto& [name, data] : named) {
        if (data == nullptr) continue;
        const Eigen::Index row = first_non_finite_row(*data);
        if (row < 0) continue;
        found += std::string(found.empty() ? "" : "; ") + name +
                 " holds NaN or infinity (first in row " + std::to_string(row) + ")";
    }
    return found;
}

// One warning for the first epoch whose loss (or validation loss) was not finite: when the inputs
// hold NaN or infinity it names them, otherwise it points at the usual cause, a learning rate too
// large for the scale of the data. (With no samples the loss is NaN by definition: no warning.)
void warn_if_diverged(const core::FitResult& result, const FitInputs& inputs) {
    for (std::size_t epoch = 0; epoch < result.epoch_losses.size(); ++epoch) {
        const bool trained = inputs.X.rows() > 0;
        const float loss = result.epoch_losses[epoch];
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
        if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) {
            throw py::error_already_set();
        }
        return;
    }
}

core::WeightView weight_view(const WeightArray& weights, const char* what) {
    if (weights.ndim() != 1) {
        throw py::value_error(std::string(what) + " must be one-dimensional, one weight per row; "
                              "got " + std::to_string(weights.ndim()) + " dimensions.");
    }
    return {weights.data(), weights.shape(0)};
}

// validation_data: (X_val, y_val) or (X_val, y_val, weights), converted as fit's own array
// arguments are. The casters own any converted copies, so they live as long as the fit call.
struct ValidationArgs {
    py::detail::make_caster<MatrixArgument> X, y;
    py::detail::make_caster<WeightArgument> weight_caster;
    std::optional<WeightArray> weights;

    explicit ValidationArgs(const py::sequence& data) {
        if (data.size() != 2 && data.size() != 3) {
            throw py::type_error("validation_data must be (X_val, y_val) or (X_val, y_val, "
                                  "sample_weight), got a tuple of " +
                                  std::to_string(data.size()) + ".");
        }
        if (!X.load(data[0], true) || !y.load(data[1], true)) {
            throw py::type_error("validation_data must hold two 2-D arrays of numbers (X_val, "
                                 "y_val) and optionally their weights.");
        }
        if (data.size() == 3 && !data[2].is_none()) {
            if (!weight_caster.load(data[2], true)) {
                throw py::type_error("validation_data's third entry must be an array of numbers, "
                                     "one weight per row.");
            }
            weights.emplace(py::detail::cast_op<const WeightArgument&>(weight_caster));
        }
    }
    const core::MatrixView& X_view() { return py::detail::cast_op<const MatrixArgument&>(X); }
    const core::MatrixView& y_view() { return py::detail::cast_op<const MatrixArgument&>(y); }
};

// Each progress line through Python's sys.stdout, so that redirect_stdout and notebooks see it in
// order with what Python prints. Without a sys.stdout (pythonw) the line goes nowhere, as print's
// would. Python objects are plain pointers here: see with_gil.
void write_to_sys_stdout(const std::string& line) {
    with_gil([&] {
        PyObject* out = PySys_GetObject("stdout");  // borrowed
        if (out == nullptr || out == Py_None) return;
        const std::string text = line + "\n";
        PyObject* str = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
        if (str == nullptr) throw py::error_already_set();
        PyObject* written = PyObject_CallMethod(out, "write", "O", str);
        Py_DECREF(str);
        if (written == nullptr) throw py::error_already_set();
        Py_DECREF(written);
        if (PyObject_HasAttrString(out, "flush") == 0) return;
        PyObject* flushed = PyObject_CallMethod(out, "flush", nullptr);
        if (flushed == nullptr) throw py::error_already_set();
        Py_DECREF(flushed);
    });
}

// The logs dict callbacks receive: {"loss": ...} plus "val_loss" with validation data. A new
// reference, or null with a Python error set.
PyObject* epoch_logs(const core::EpochLog& log) {
    PyObject* logs = PyDict_New();
    if (logs == nullptr) return nullptr;
    const auto put = [logs](const char* key, float value) {
        PyObject* number = PyFloat_FromDouble(value);
        const int failed = number == nullptr ? -1 : PyDict_SetItemString(logs, key, number);
        Py_XDECREF(number);
        return failed == 0;
    };
    if (!put("loss", log.loss) || (log.validated && !put("val_loss", log.val_loss))) {
        Py_DECREF(logs);
        return nullptr;
    }
    return logs;
}

// callback(epoch, logs) with the lock held; a true result stops training. Python objects are plain
// pointers here: see with_gil.
std::function<bool(const core::EpochLog&)> epoch_callback(py::handle callback) {
    // A handle, not an object: the engine may copy nothing that needs the lock to copy, and the
    // caller's argument keeps the callable alive for the whole fit.
    return [callback](const core::EpochLog& log) {
        return with_gil([&] {
            PyObject* logs = epoch_logs(log);
            if (logs == nullptr) throw py::error_already_set();
            PyObject* result = PyObject_CallFunction(callback.ptr(), "iO", log.epoch, logs);
            Py_DECREF(logs);
            if (result == nullptr) throw py::error_already_set();
            const int stop = PyObject_IsTrue(result);
            Py_DECREF(result);
            if (stop < 0) throw py::error_already_set();
            return stop == 1;
        });
    };
}

// Sorted keys: "loss" comes before "val_loss".
std::map<std::string, std::vector<float>> history_dict(const core::FitResult& result) {
    std::map<std::string, std::vector<float>> history;
    if (!result.started) return history;
    history["loss"] = result.epoch_losses;
    if (result.validated) history["val_loss"] = result.val_losses;
    return history;
}

// (layers, optimizer, loss, regularizer, optimizer state): the last four are None before
// compile; the state is None unless the optimizer serves this model's current parameters.
py::tuple model_state(const core::Model& model) {
    return py::make_tuple(layer_tuple(model.layers()), py::cast(model.optimizer()),
                          py::cast(model.loss_fn()), py::cast(model.regularizer()),
                          optimizer_state_value(model.optimizer_state()));
}

std::shared_ptr<core::Model> model_from_state(const py::tuple& state) {
    state_size(state, 5, "Model");
    auto model = std::make_shared<core::Model>();
    for (const py::handle item : as_tuple(state[0], "Model layers")) {
        model->add(layer_item(item));
    }
    const auto optimizer = optional_item<core::Optimizer>(state[1], "optimizer", "Optimizer");
    const auto loss = optional_item<core::Loss>(state[2], "loss", "Loss");
    const auto regularizer = optional_item<core::Regularizer>(state[3], "regularizer", "Regularizer");
    if (optimizer || loss) {
        model->restore(optimizer, loss, regularizer, optimizer_state_from(state[4]));
    } else if (regularizer || !state[4].is_none()) {
        throw py::value_error("A Model state without optimizer and loss holds more.");
    }
    return model;
}

std::string model_repr(const core::Model& model) {
    std::string text = "Model([";
    for (std::size_t i = 0; i < model.layers().size(); ++i) {
        text += (i ? ", " : "") + layer_repr(*model.layers()[i]);
    }
    text += "]";
    if (model.compiled()) {
        text += ", optimizer=" + repr_of(*model.optimizer()) + ", loss=" + repr_of(*model.loss_fn());
        if (model.regularizer()) text += ", regularizer=" + repr_of(*model.regularizer());
    }
    return text + ")";
}

// The distinct parameters' elements in and below `layers`.
long long parameter_count(const core::LayerList& layers) {
    long long count = 0;
    for (const auto& layer : core::layer_graph(layers).layers) {
        if (layer->contained() != nullptr) continue;
        for (const core::Tensor* parameter : layer->parameters()) count += parameter->value.size();
    }
    return count;
}

std::string with_commas(long long number) {
    std::string digits = std::to_string(number);
    for (auto k = static_cast<long long>(digits.size()) - 3; k > 0; k -= 3) digits.insert(k, ",");
    return digits;
}

// One line per layer of the model: the layer, its output width ("?" until a layer fixes the
// width) and its parameters, then the model's distinct parameters.
std::string model_summary(const core::Model& model) {
    std::lock_guard<std::recursive_mutex> lock(core::usage_mutex());
    const auto column = [](std::string text, std::size_t width, bool right) {
        if (text.size() > width) text = text.substr(0, width - 3) + "...";
        const std::string pad(width - text.size(), ' ');
        return right ? pad + text : text + pad;
    };
    std::string text = column("Layer", 40, false) + column("Output width", 14, true) +
                       column("Parameters", 14, true) + "\n";
    core::WidthWalk walk("X");
    Eigen::Index width = core::WidthWalk::unknown_width;
    for (const auto& layer : model.layers()) {
        width = core::widths_through(*layer, width, walk);
        text += column(layer_repr(*layer), 40, false) +
                column(width == core::WidthWalk::unknown_width ? "?" : std::to_string(width), 14, true) +
                column(with_commas(parameter_count({layer})), 14, true) + "\n";
    }
    return text + "Total parameters: " + with_commas(parameter_count(model.layers()));
}

// A new object of a registered kind from a model file's parts; ValueError for an unknown type.
template <typename Base>
py::object build_kind(const std::string& type, const py::sequence& settings, const py::sequence& tensors,
                      const py::sequence& children) {
    const core::Kind<Base>* kind = core::Registry<Base>::instance().find(type);
    if (kind == nullptr) throw py::value_error("unknown type " + py::repr(py::str(type)).cast<std::string>() + ".");
    return py::cast(kind->build(description_from_parts(*kind, settings, tensors, children)));
}

py::tuple described_part(const std::string& type, const std::vector<core::SettingValue>& settings) {
    py::list values;
    for (const auto& value : settings) values.append(setting_to_python(value));
    return py::make_tuple(type, values);
}

// What Model.save writes, as plain values: see _model_file.py.
py::dict model_description(const core::Model& model) {
    core::ModelDescription description = model.describe();
    py::list layers;
    for (auto& entry : description.layers) {
        py::list settings, tensors;
        for (const auto& value : entry.settings) settings.append(setting_to_python(value));
        for (const auto& tensor : entry.tensors) tensors.append(to_array(tensor));
        layers.append(py::make_tuple(entry.kind->name, settings, tensors, py::cast(entry.children)));
        entry.tensors.clear();  // each copy leaves as soon as its array holds it
    }
    py::dict result;
    result["layers"] = layers;
    result["model"] = py::cast(description.model);
    result["optimizer"] = py::none();
    result["loss"] = py::none();
    result["regularizer"] = py::none();
    result["optimizer_state"] = py::none();
    if (description.optimizer) {
        result["optimizer"] = described_part(description.optimizer->kind->name, description.optimizer->settings);
        result["loss"] = described_part(description.loss->kind->name, description.loss->settings);
    }
    if (description.regularizer) {
        result["regularizer"] =
            described_part(description.regularizer->kind->name, description.regularizer->settings);
    }
    if (description.optimizer_state) {
        py::list slots;
        for (const auto& slot : description.optimizer_state->slots) slots.append(to_array(slot));
        result["optimizer_state"] = py::make_tuple(description.optimizer_state->step_count, slots);
    }
    return result;
}

}  // namespace

void bind_model(py::module_& m) {
    py::class_<core::Model, std::shared_ptr<core::Model>> model(m, "Model");
    model.def(py::init<>())
        .def("add", held(&core::Model::add), py::arg("layer").none(false))
        .def("compile", held(&core::Model::compile), py::arg("optimizer"), py::arg("loss_fn"),
             py::arg("regularizer") = py::none())
        // Training and prediction run without the interpreter lock: the arguments are converted
        // first and the lock is taken back before the result or an error is converted.
        .def(
            "fit",
            [](const std::shared_ptr<core::Model>& self, const MatrixArgument& X,
               const MatrixArgument& y, std::int32_t epochs, std::int32_t batch_size, float tol,
               std::int32_t n_iter_no_change, bool verbose,
               const std::optional<py::sequence>& validation_data, bool restore_best,
               const std::optional<py::function>& callback, const std::string& progress,
               std::optional<std::uint32_t> seed, const std::optional<WeightArgument>& sample_weight,
               bool shuffle, const std::string& epoch_loss) {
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
                const AlignedInput aligned_X(X), aligned_y(y);
                const core::FitResult result = without_gil([&] {
                    return self->fit(aligned_X.view(), aligned_y.view(), options);
                });
                warn_if_diverged(result, {aligned_X.view(), aligned_y.view(), options.X_val,
                                          options.y_val});
            },
            py::arg("X"), py::arg("y"), py::arg("epochs"), py::arg("batch_size") = 32,
            py::arg("tol") = 1e-4f, py::arg("n_iter_no_change") = 10, py::arg("verbose") = true,
            // Everything after the original seven is keyword-only.
            py::kw_only(), py::arg("validation_data") = py::none(),
            py::arg("restore_best") = false, py::arg("callback") = py::none(),
            py::arg("progress") = "stdout", py::arg("seed") = py::none(),
            py::arg("sample_weight") = py::none(), py::arg("shuffle") = true,
            py::arg("epoch_loss") = "batch_mean")
        .def(
            "predict",
            [](const std::shared_ptr<core::Model>& self, const MatrixArgument& X) {
                const AlignedInput aligned(X);
                return without_gil(
                    [&] { return self->predict(aligned.view(), signal_poll_for_this_thread()); });
            },
            py::arg("X"))
        // The same Python objects that were added, as long as they live.
        .def_property_readonly("layers", [](const std::shared_ptr<core::Model>& self) {
            return layer_tuple(self->layers());
        })
        .def_property_readonly(
            "history", [](const std::shared_ptr<core::Model>& self) { return history_dict(self->history()); },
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
            "Whether the last fit ended before its epochs ran out (early stopping or a callback).")
        .def("__repr__", [](const std::shared_ptr<core::Model>& self) { return model_repr(*self); })
        .def(
            "summary", [](const std::shared_ptr<core::Model>& self) { return model_summary(*self); },
            "A short table of the layers, their output widths and parameter counts.")
        // Pickling and copying: the containers first (see bindings.hpp), then the state.
        .def(py::pickle([](const std::shared_ptr<core::Model>& self) { return model_state(*self); },
                        &model_from_state))
        .def(
            "__reduce_ex__",
            [](const std::shared_ptr<core::Model>& self, py::handle) {
                const py::object instance = py::cast(self);
                return reduce_flat(py::type::handle_of(instance), containers_below(self->layers()),
                                   model_state(*self));
            },
            py::arg("protocol"))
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

    // For the model file (_model_file.py) and the tests: vantik._engine.
    py::module_ engine = m.def_submodule(
        "_engine", "The engine's helpers for the package's Python sources (not a public interface).");
    bind_kind_list(engine);
    bind_tensor_buffer(engine);
    engine.def(
        "model_description",
        [](const std::shared_ptr<core::Model>& model) { return model_description(*model); },
        py::arg("model"));
    engine.def("build", [](const std::string& family, const std::string& type, const py::sequence& settings,
                       const py::sequence& tensors, const py::sequence& children) -> py::object {
        if (family == "layer") return build_kind<core::Layer>(type, settings, tensors, children);
        if (family == "loss") return build_kind<core::Loss>(type, settings, tensors, children);
        if (family == "regularizer") return build_kind<core::Regularizer>(type, settings, tensors, children);
        if (family == "optimizer") return build_kind<core::Optimizer>(type, settings, tensors, children);
        throw py::value_error("unknown family " + py::repr(py::str(family)).cast<std::string>() + ".");
    }, py::arg("family"), py::arg("type"), py::arg("settings"), py::arg("tensors"), py::arg("children"));
    // The shapes of the parameters of these layers, in the order a model registers them.
    engine.def("parameter_shapes", [](const py::sequence& layers) {
        layers::Sequential all;
        for (const py::handle layer : layers) all.add(layer_item(layer));
        py::list shapes;
        for (const core::Tensor* parameter : all.parameters()) {
            shapes.append(py::make_tuple(parameter->value.rows(), parameter->value.cols()));
        }
        return shapes;
    }, py::arg("layers"));
    // How many of its Kind's slots an optimizer keeps per parameter (SGD without momentum: none).
    engine.def("slot_count", [](const std::shared_ptr<core::Optimizer>& optimizer) {
        return optimizer->slots_per_parameter();
    }, py::arg("optimizer"));
}

}  // namespace quillmere::bindings
