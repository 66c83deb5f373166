// The optimizers: the base with its learning rate, and every concrete kind with its constructor.
// An optimizer pickled on its own keeps its settings and its schedule only: its per-parameter
// state and its position in the schedule belong to the model it serves, which pickles and saves
// them with its parameter list.

#include <memory>
#include <optional>

#include <pybind11/stl.h>

#include "bindings/bindings.hpp"
#include "bindings/kinds.hpp"
#include "optimizers/adamw.hpp"
#include "optimizers/adam.hpp"
#include "optimizers/sgd.hpp"
#include "core/optimizer.hpp"

namespace py = pybind11;

namespace quillmere::bindings {

namespace {

using SchedulePointer = std::shared_ptr<core::Schedule>;

// A constructor of T from its settings, with the schedule as its last, keyword-only argument.
template <typename T, typename... Settings>
auto with_schedule_argument() {
    return py::init([](Settings... settings, SchedulePointer schedule) {
        auto optimizer = std::make_shared<T>(settings...);
        optimizer->set_schedule(std::move(schedule));
        return optimizer;
    });
}

}  // namespace

void bind_optimizers(py::module_& m) {
    py::class_<core::Optimizer, std::shared_ptr<core::Optimizer>> optimizer(m, "Optimizer");
    optimizer.def_property("learning_rate", held(&core::Optimizer::learning_rate),
                           held(&core::Optimizer::set_learning_rate),
                           "Read and written at any time; a new rate applies from the next step. "
                           "With a schedule, the base rate its factor multiplies.");
    optimizer.def_property_readonly(
        "schedule",
        [](const std::shared_ptr<core::Optimizer>& self) -> std::optional<SchedulePointer> {
            if (!self->schedule()) return std::nullopt;
            return std::const_pointer_cast<core::Schedule>(self->schedule());
        },
        "The learning-rate schedule given at construction, or None.");
    optimizer.def_property_readonly(
        "schedule_position", held(&core::Optimizer::schedule_position),
        "The steps (batches) taken under the schedule since compile started the optimizer's "
        "state (0 without a schedule).");
    optimizer.def_property_readonly(
        "current_learning_rate", held(&core::Optimizer::step_rate),
        "The rate of the next step: learning_rate times the schedule's factor at "
        "schedule_position (learning_rate without a schedule).");
    refuse_abstract(optimizer, "Optimizer", "Adam");
    const auto no_schedule = py::arg("schedule") = py::none();
    bind_kind<core::SGD, core::Optimizer>(m).def(
        with_schedule_argument<core::SGD, float, float, bool>(), py::arg("learning_rate") = 0.01f,
        py::kw_only(), py::arg("momentum") = 0.0f, py::arg("nesterov") = false, no_schedule);
    using core::Adam;
    bind_kind<Adam, core::Optimizer>(m).def(
        with_schedule_argument<Adam, float, float, float, float>(),
        py::arg("learning_rate") = 0.001f, py::kw_only(), py::arg("beta_1") = Adam::default_beta1,
        py::arg("beta_2") = Adam::default_beta2, py::arg("epsilon") = Adam::default_epsilon,
        no_schedule);
    bind_kind<core::AdamW, core::Optimizer>(m).def(
        with_schedule_argument<core::AdamW, float, float, float, float, float>(),
        py::arg("learning_rate") = 0.001f, py::kw_only(),
        py::arg("weight_decay") = core::AdamW::default_weight_decay,
        py::arg("beta_1") = Adam::default_beta1, py::arg("beta_2") = Adam::default_beta2,
        py::arg("epsilon") = Adam::default_epsilon, no_schedule);
}

}  // namespace quillmere::bindings
