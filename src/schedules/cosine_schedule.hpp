#pragma once
// CosineSchedule: a linear warm-up, then a cosine from 1 down to end_factor over the remaining
// steps of total_steps. At position p (steps taken before this one):
//     p < warmup:  p / warmup
//     otherwise:   end + (1 - end)·(1 + cos(π·min(1, (p - warmup) / (total_steps - warmup))))/2
// and end_factor from step total_steps on.

#include "core/schedule.hpp"

namespace quillmere::core {

class CosineSchedule : public Schedule {
public:
    // std::invalid_argument for total_steps below 1, a warmup outside 0 .. total_steps, or an
    // end_factor that is not a finite number >= 0.
    explicit CosineSchedule(std::int32_t total_steps, std::int32_t warmup = 0,
                            float end_factor = 0.0f);

    double factor(std::int64_t position) const override;

    static const Kind<Schedule> kind_info;
    const Kind<Schedule>& kind() const override { return kind_info; }
    std::vector<SettingValue> settings() const override {
        return {std::int64_t{total_steps_}, std::int64_t{warmup_}, double{end_factor_}};
    }

private:
    std::int32_t total_steps_;
    std::int32_t warmup_;
    float end_factor_;
};

}  // namespace quillmere::core
