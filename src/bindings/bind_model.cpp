#include <memory>

#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include "bindings/bindings.hpp"
#include "bindings/state.hpp"
#include "core/model.hpp"

namespace py = pybind11;

namespace quillmere::bindings {

void bind_model(py::module_& m) {
    py::class_<core::Model, std::shared_ptr<core::Model>>(m, "Model")
        .def(py::init<>())
        .def(
            "add",
            [](const std::shared_ptr<core::Model>& self, std::shared_ptr<core::Layer> layer) {
                if (!layer) throw py::type_error("Model.add() needs a Layer, not None.");
                self->add(std::move(layer));
            },
            py::arg("layer"))
        .def("compile", held(&core::Model::compile), py::arg("optimizer"), py::arg("loss_fn"),
             py::arg("regularizer") = py::none())
        // Training and prediction run without the interpreter lock: the arguments are converted
        // first and the lock is taken back before the result or an error is converted.
        .def("fit", held(&core::Model::fit), py::arg("X"), py::arg("y"), py::arg("epochs"),
             py::arg("batch_size") = 32, py::arg("tol") = 1e-4f, py::arg("n_iter_no_change") = 10,
             py::arg("verbose") = true, py::kw_only(), py::arg("seed") = py::none(),
             py::call_guard<py::gil_scoped_release>())
        .def("predict", held(&core::Model::predict), py::arg("X"),
             py::call_guard<py::gil_scoped_release>())
        // The same Python objects that were added, as long as they live.
        .def_property_readonly("layers", [](const std::shared_ptr<core::Model>& self) {
            return layer_tuple(self->layers());
        });
}

}  // namespace quillmere::bindings
