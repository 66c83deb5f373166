// The learning-rate schedules: the base with its factor, and every concrete kind with its
// constructor. An optimizer holds one (its schedule= argument); the position is the optimizer's.

#include <cstdint>
#include <memory>

#include "bindings/bindings.hpp"
#include "bindings/kinds.hpp"
#include "core/schedule.hpp"
#include "schedules/constant_schedule.hpp"
#include "schedules/cosine_schedule.hpp"
#include "schedules/cyclic_cosine_schedule.hpp"
#include "schedules/one_cycle_schedule.hpp"
#include "schedules/step_schedule.hpp"

namespace py = pybind11;

namespace quillmere::bindings {

// Registers the Schedule base first, because pybind11 needs a base class known before a class that
// names it, then adds each concrete kind through bind_kind and chains its constructor onto the
// result. The base gets no constructor here, only its factor method and a __getstate__ that
// raises. Constructor arguments listed after kw_only must be named by the Python caller.
void bind_schedules(py::module_& m) {
    py::class_<core::Schedule, std::shared_ptr<core::Schedule>> schedule(m, "Schedule");
    schedule.def(
        "factor",
        [](const std::shared_ptr<core::Schedule>& self, std::int64_t position) {
            // A negative position raises ValueError here, before the schedule's own factor runs,
            // so a call from Python cannot hand a kind a position below 0.
            if (position < 0) throw py::value_error("A schedule's position must be at least 0.");
            return self->factor(position);
        },
        py::arg("position"),
        "The factor of the learning rate at the step after `position` steps (0: the first).");
    refuse_abstract(schedule, "Schedule", "CosineSchedule");
    bind_kind<core::ConstantSchedule, core::Schedule>(m).def(py::init<>());
    bind_kind<core::StepSchedule, core::Schedule>(m).def(
        py::init<std::int32_t, float>(), py::arg("step_size"), py::kw_only(),
        py::arg("gamma") = core::StepSchedule::default_gamma);
    // Only total_steps may be given by position: CosineSchedule(100, warmup=10) is accepted, while
    // CosineSchedule(100, 10) raises TypeError.
    bind_kind<core::CosineSchedule, core::Schedule>(m).def(
        py::init<std::int32_t, std::int32_t, float>(), py::arg("total_steps"), py::kw_only(),
        py::arg("warmup") = 0, py::arg("end_factor") = 0.0f);
    using core::OneCycleSchedule;
    bind_kind<OneCycleSchedule, core::Schedule>(m).def(
        py::init<std::int32_t, float, float, float>(), py::arg("total_steps"), py::kw_only(),
        py::arg("peak_at") = OneCycleSchedule::default_peak_at,
        py::arg("start_factor") = OneCycleSchedule::default_start_factor,
        py::arg("end_factor") = OneCycleSchedule::default_end_factor);
    bind_kind<core::CyclicCosineSchedule, core::Schedule>(m).def(
        py::init<std::int32_t, std::int32_t>(), py::arg("total_steps"), py::kw_only(),
        py::arg("cycles") = core::CyclicCosineSchedule::default_cycles);
}

}  // namespace quillmere::bindings
