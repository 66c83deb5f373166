#include <cmath>
#include <memory>
#include <string>

#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include "bindings/bindings.hpp"
#include "bindings/state.hpp"
#include "bindings/without_gil.hpp"
#include "model/model.hpp"

namespace py = pybind11;

namespace quillmere::bindings {

namespace {

// One warning for the first epoch whose loss was not finite, the usual sign of a learning rate
// too large for the scale of the data. (With no samples the loss is NaN by definition: no warning.)
void warn_if_diverged(const core::FitResult& result, Eigen::Index samples) {
    if (samples == 0) return;
    for (std::size_t epoch = 0; epoch < result.epoch_losses.size(); ++epoch) {
        const float loss = result.epoch_losses[epoch];
        if (std::isfinite(loss)) continue;
        const char* value = std::isnan(loss) ? "nan" : (loss > 0 ? "inf" : "-inf");
        const std::string message = "training diverged at epoch " + std::to_string(epoch) +
                                    ": the loss is " + value +
                                    "; lower the learning rate or scale the targets";
        if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) {
            throw py::error_already_set();
        }
        return;
    }
}

}  // namespace

void bind_model(py::module_& m) {
    py::class_<core::Model, std::shared_ptr<core::Model>>(m, "Model")
        .def(py::init<>())
        .def("add", held(&core::Model::add), py::arg("layer").none(false))
        .def("compile", held(&core::Model::compile), py::arg("optimizer"), py::arg("loss_fn"),
             py::arg("regularizer") = py::none())
        // Training and prediction run without the interpreter lock: the arguments are converted
        // first and the lock is taken back before the result or an error is converted.
        .def(
            "fit",
            [](const std::shared_ptr<core::Model>& self, const core::MatrixView& X,
               const core::MatrixView& y, std::int32_t epochs, std::int32_t batch_size, float tol,
               std::int32_t n_iter_no_change, bool verbose, std::optional<std::uint32_t> seed) {
                const core::FitResult result = without_gil([&] {
                    return self->fit(X, y, epochs, batch_size, tol, n_iter_no_change, verbose, seed);
                });
                warn_if_diverged(result, X.rows());
            },
            py::arg("X"), py::arg("y"), py::arg("epochs"), py::arg("batch_size") = 32,
            py::arg("tol") = 1e-4f, py::arg("n_iter_no_change") = 10, py::arg("verbose") = true,
            py::kw_only(), py::arg("seed") = py::none())
        .def(
            "predict",
            [](const std::shared_ptr<core::Model>& self, const core::MatrixView& X) {
                return without_gil([&] { return self->predict(X); });
            },
            py::arg("X"))
        // The same Python objects that were added, as long as they live.
        .def_property_readonly("layers", [](const std::shared_ptr<core::Model>& self) {
            return layer_tuple(self->layers());
        });
}

}  // namespace quillmere::bindings
