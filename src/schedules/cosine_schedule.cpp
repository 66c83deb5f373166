/*
 * Scales a learning rate by a linear warm-up and then a cosine descent, with settings checked once
 * at construction.
 */
#include "schedules/cosine_schedule.hpp"

#include <memory>

namespace quillmere::core {

const Kind<Schedule> CosineSchedule::kind_info{
    "CosineSchedule",
    {{"total_steps", SettingType::Integer, true},
     {"warmup", SettingType::Integer, false, SettingValue{std::int64_t{0}}},
     {"end_factor", SettingType::Real, false, SettingValue{0.0}}},
    {},
    {},
    false,
    [](Description&& d) -> std::shared_ptr<Schedule> {
        return std::make_shared<CosineSchedule>(static_cast<std::int32_t>(d.integer(0)),
                                                static_cast<std::int32_t>(d.integer(1)), d.real(2));
    }};

// total_steps_ must be initialised before warmup_, whose range check reads it.
CosineSchedule::CosineSchedule(std::int32_t total_steps, std::int32_t warmup, float end_factor)
    : total_steps_(checked_steps(total_steps, "CosineSchedule total_steps")),
      warmup_(checked(warmup, warmup >= 0 && warmup <= total_steps_, "CosineSchedule warmup",
                      "between 0 and total_steps")),
      end_factor_(checked_factor(end_factor, "CosineSchedule end_factor")) {}

double CosineSchedule::factor(std::int64_t position) const {
    // A warmup of 4 gives 0, 0.25, 0.5, 0.75, then the cosine starts; a warmup of 0 never divides
    // for positions from 0.
    if (position < warmup_) return static_cast<double>(position) / warmup_;
    const std::int64_t span = total_steps_ - warmup_;
    // The span is 0 when warmup equals total_steps; progress 1 then avoids dividing by zero.
    const double progress =
        span == 0 ? 1.0 : static_cast<double>(position - warmup_) / static_cast<double>(span);
    return cosine_down(progress, end_factor_);
}

}  // namespace quillmere::core
