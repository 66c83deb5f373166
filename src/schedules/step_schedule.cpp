/*
 * Decays a factor in stairs, multiplying it by gamma once per completed block of steps.
 */
#include "schedules/step_schedule.hpp"

#include <cmath>
#include <memory>

namespace quillmere::core {

const Kind<Schedule> StepSchedule::kind_info{
    "StepSchedule",
    {{"step_size", SettingType::Integer, true},
     {"gamma", SettingType::Real, false, SettingValue{double{default_gamma}}}},
    {},
    {},
    false,
    [](Description&& d) -> std::shared_ptr<Schedule> {
        return std::make_shared<StepSchedule>(static_cast<std::int32_t>(d.integer(0)), d.real(1));
    }};

StepSchedule::StepSchedule(std::int32_t step_size, float gamma)
    : step_size_(checked_steps(step_size, "StepSchedule step_size")),
      gamma_(checked_factor(gamma, "StepSchedule gamma")) {}

double StepSchedule::factor(std::int64_t position) const {
    // The integer division makes the stairs: with step_size 10 and gamma 0.5, positions 0 to 9
    // give 1 and 10 to 19 give 0.5.
    return std::pow(static_cast<double>(gamma_), static_cast<double>(position / step_size_));
}

}  // namespace quillmere::core
