/*
 * Turns a step position into a factor that swings between 0 and 1 in ever longer cosine cycles.
 */
#include "schedules/cyclic_cosine_schedule.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

namespace quillmere::core {

const Kind<Schedule> CyclicCosineSchedule::kind_info{
    "CyclicCosineSchedule",
    {{"total_steps", SettingType::Integer, true},
     {"cycles", SettingType::Integer, false, SettingValue{std::int64_t{default_cycles}}}},
    {},
    {},
    false,
    [](Description&& d) -> std::shared_ptr<Schedule> {
        return std::make_shared<CyclicCosineSchedule>(static_cast<std::int32_t>(d.integer(0)),
                                                      static_cast<std::int32_t>(d.integer(1)));
    }};

// The message spells out the upper bound, so it has to change together with max_cycles.
CyclicCosineSchedule::CyclicCosineSchedule(std::int32_t total_steps, std::int32_t cycles)
    : total_steps_(checked_steps(total_steps, "CyclicCosineSchedule total_steps")),
      cycles_(checked(cycles, cycles >= 1 && cycles <= max_cycles, "CyclicCosineSchedule cycles",
                      "between 1 and 30")) {}

double CyclicCosineSchedule::factor(std::int64_t position) const {
    const double t =
        std::min(1.0, static_cast<double>(position) / static_cast<double>(total_steps_));
    // Two cycles over 300 steps give scale 3: position 100 makes the logarithm 1, ending the first
    // cycle, and position 300 makes it 2, ending the second.
    const double scale = std::ldexp(1.0, cycles_) - 1.0;
    return 0.5 * (1.0 - std::cos(2.0 * M_PI * std::log2(1.0 + scale * t)));
}

}  // namespace quillmere::core
