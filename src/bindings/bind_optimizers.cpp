// The optimizers: the base with its learning rate, and every concrete kind with its constructor.
// An optimizer pickled on its own keeps its settings only: its per-parameter state belongs to the
// model it serves, which pickles and saves it with its parameter list.

#include <memory>

#include "bindings/bindings.hpp"
#include "bindings/kinds.hpp"
#include "optimizers/adamw.hpp"
#include "optimizers/adam.hpp"
#include "optimizers/sgd.hpp"
#include "core/optimizer.hpp"

namespace py = pybind11;

namespace quillmere::bindings {

void bind_optimizers(py::module_& m) {
    py::class_<core::Optimizer, std::shared_ptr<core::Optimizer>> optimizer(m, "Optimizer");
    optimizer.def_property("learning_rate", held(&core::Optimizer::learning_rate),
                           held(&core::Optimizer::set_learning_rate),
                           "Read and written at any time; a new rate applies from the next step.");
    refuse_abstract(optimizer, "Optimizer", "Adam");
    bind_kind<core::SGD, core::Optimizer>(m).def(
        py::init<float, float, bool>(), py::arg("learning_rate") = 0.01f, py::kw_only(),
        py::arg("momentum") = 0.0f, py::arg("nesterov") = false);
    using core::Adam;
    bind_kind<Adam, core::Optimizer>(m).def(
        py::init<float, float, float, float>(), py::arg("learning_rate") = 0.001f, py::kw_only(),
        py::arg("beta_1") = Adam::default_beta1, py::arg("beta_2") = Adam::default_beta2,
        py::arg("epsilon") = Adam::default_epsilon);
    bind_kind<core::AdamW, core::Optimizer>(m).def(
        py::init<float, float, float, float, float>(), py::arg("learning_rate") = 0.001f,
        py::kw_only(), py::arg("weight_decay") = core::AdamW::default_weight_decay,
        py::arg("beta_1") = Adam::default_beta1, py::arg("beta_2") = Adam::default_beta2,
        py::arg("epsilon") = Adam::default_epsilon);
}

}  // namespace quillmere::bindings
