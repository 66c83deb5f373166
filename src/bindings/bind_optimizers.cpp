/*
 * Exposes the optimizers to Python as a base class with a writable learning_rate and three
 * concrete classes below it. The base is registered first, because pybind11 refuses a subclass
 * whose base it does not know yet. Base and subclasses share the shared_ptr holder, so a model and
 * Python can own one optimizer together.
 */
#include <memory>

#include "bindings/bindings.hpp"
#include "core/adamw.hpp"
#include "core/optimizers.hpp"

namespace py = pybind11;

namespace quillmere::bindings {

void bind_optimizers(py::module_& m) {
    py::class_<core::Optimizer, std::shared_ptr<core::Optimizer>>(m, "Optimizer")
        .def_property("learning_rate", held(&core::Optimizer::learning_rate),
                      held(&core::Optimizer::set_learning_rate),
                      "Read and written at any time; a new rate applies from the next step.");
    // Only learning_rate may be passed by position; momentum and nesterov must be named and are
    // read-only afterwards.
    py::class_<core::SGD, core::Optimizer, std::shared_ptr<core::SGD>>(m, "SGD")
        .def(py::init<float, float, bool>(), py::arg("learning_rate") = 0.01f, py::kw_only(),
             py::arg("momentum") = 0.0f, py::arg("nesterov") = false)
        .def_property_readonly("momentum", held(&core::SGD::momentum))
        .def_property_readonly("nesterov", held(&core::SGD::nesterov));
    using core::Adam;
    // The defaults come from the C++ constants, so both languages agree on them.
    py::class_<Adam, core::Optimizer, std::shared_ptr<Adam>>(m, "Adam")
        .def(py::init<float, float, float, float>(), py::arg("learning_rate") = 0.001f,
             py::kw_only(), py::arg("beta_1") = Adam::default_beta1,
             py::arg("beta_2") = Adam::default_beta2, py::arg("epsilon") = Adam::default_epsilon)
        .def_property_readonly("beta_1", held(&Adam::beta1))
        .def_property_readonly("beta_2", held(&Adam::beta2))
        .def_property_readonly("epsilon", held(&Adam::epsilon));
    using core::AdamW;
    // Registered directly under Optimizer, so in Python an AdamW is not an instance of Adam,
    // although it takes its beta and epsilon defaults from there.
    py::class_<AdamW, core::Optimizer, std::shared_ptr<AdamW>>(m, "AdamW")
        .def(py::init<float, float, float, float, float>(), py::arg("learning_rate") = 0.001f,
             py::kw_only(), py::arg("weight_decay") = AdamW::default_weight_decay,
             py::arg("beta_1") = Adam::default_beta1, py::arg("beta_2") = Adam::default_beta2,
             py::arg("epsilon") = Adam::default_epsilon)
        .def_property_readonly("weight_decay", held(&AdamW::weight_decay))
        .def_property_readonly("beta_1", [](const std::shared_ptr<AdamW>& self) { return self->beta1(); })
        .def_property_readonly("beta_2", [](const std::shared_ptr<AdamW>& self) { return self->beta2(); })
        .def_property_readonly("epsilon", [](const std::shared_ptr<AdamW>& self) { return self->epsilon(); });
}

}  // namespace quillmere::bindings
