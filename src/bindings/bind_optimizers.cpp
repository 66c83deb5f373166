#include <memory>

#include "bindings/bindings.hpp"
#include "core/optimizers.hpp"

namespace py = pybind11;

namespace quillmere::bindings {

void bind_optimizers(py::module_& m) {
    py::class_<core::Optimizer, std::shared_ptr<core::Optimizer>>(m, "Optimizer")
        .def_property("learning_rate", held(&core::Optimizer::learning_rate),
                      held(&core::Optimizer::set_learning_rate),
                      "Read and written at any time; a new rate applies from the next step.");
    py::class_<core::SGD, core::Optimizer, std::shared_ptr<core::SGD>>(m, "SGD")
        .def(py::init<float>(), py::arg("learning_rate") = 0.01f);
    py::class_<core::Adam, core::Optimizer, std::shared_ptr<core::Adam>>(m, "Adam")
        .def(py::init<float>(), py::arg("learning_rate") = 0.001f);
}

}  // namespace quillmere::bindings
