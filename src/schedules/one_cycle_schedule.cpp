/*
 * Raises a factor linearly to 1 and then lowers it along a cosine, the turning point being a
 * fraction of the run.
 */
#include "schedules/one_cycle_schedule.hpp"

#include <memory>

namespace quillmere::core {

const Kind<Schedule> OneCycleSchedule::kind_info{
    "OneCycleSchedule",
    {{"total_steps", SettingType::Integer, true},
     {"peak_at", SettingType::Real, false, SettingValue{double{default_peak_at}}},
     {"start_factor", SettingType::Real, false, SettingValue{double{default_start_factor}}},
     {"end_factor", SettingType::Real, false, SettingValue{double{default_end_factor}}}},
    {},
    {},
    false,
    [](Description&& d) -> std::shared_ptr<Schedule> {
        // The indices follow the order of the settings table above, so the two must change
        // together.
        return std::make_shared<OneCycleSchedule>(static_cast<std::int32_t>(d.integer(0)),
                                                  d.real(1), d.real(2), d.real(3));
    }};

OneCycleSchedule::OneCycleSchedule(std::int32_t total_steps, float peak_at, float start_factor,
                                   float end_factor)
    : total_steps_(checked_steps(total_steps, "OneCycleSchedule total_steps")),
      peak_at_(checked(peak_at, peak_at >= 0.0f && peak_at <= 1.0f, "OneCycleSchedule peak_at",
                       "between 0 and 1")),
      start_factor_(checked_factor(start_factor, "OneCycleSchedule start_factor")),
      end_factor_(checked_factor(end_factor, "OneCycleSchedule end_factor")) {}

double OneCycleSchedule::factor(std::int64_t position) const {
    // Positions count from 0: 11 steps with peak_at 0.5 give last 10 and peak 5.
    const double last = static_cast<double>(total_steps_ - 1);
    const double peak = static_cast<double>(peak_at_) * last;
    const double p = static_cast<double>(position);
    const double start = start_factor_;
    // The peak is 0 for a peak_at of 0 or a single step, where p / peak would be 0 / 0.
    if (p <= peak) return peak == 0.0 ? 1.0 : start + (1.0 - start) * (p / peak);
    const double span = last - peak;
    // With peak_at 1 no span is left, so positions past the last step go straight to progress 1.
    return cosine_down(span <= 0.0 ? 1.0 : (p - peak) / span, end_factor_);
}

}  // namespace quillmere::core
