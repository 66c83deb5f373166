#pragma once
// OneCycleSchedule: a linear rise from start_factor to 1, then a cosine down to end_factor, over
// total_steps steps; the peak is at step peak = peak_at·(total_steps - 1). At position p:
//     p <= peak:  start + (1 - start)·p / peak            (1 when peak is 0)
//     otherwise:  end + (1 - end)·(1 + cos(π·min(1, (p - peak) / (total_steps - 1 - peak))))/2
// so the last step (p = total_steps - 1) has end_factor, which holds after it. The defaults
// are PyTorch's OneCycleLR's (a start of 1/25 of the peak, an end of 1/10⁴ of the start).

#include "core/schedule.hpp"

namespace quillmere::core {

class OneCycleSchedule : public Schedule {
public:
    static constexpr float default_peak_at = 0.3f;
    static constexpr float default_start_factor = 0.04f;
    static constexpr float default_end_factor = 4e-6f;

    // std::invalid_argument for total_steps below 1, a peak_at outside [0, 1], or factors that are
    // not finite numbers >= 0.
    explicit OneCycleSchedule(std::int32_t total_steps, float peak_at = default_peak_at,
                              float start_factor = default_start_factor,
                              float end_factor = default_end_factor);

    double factor(std::int64_t position) const override;

    static const Kind<Schedule> kind_info;
    const Kind<Schedule>& kind() const override { return kind_info; }
    std::vector<SettingValue> settings() const override {
        return {std::int64_t{total_steps_}, double{peak_at_}, double{start_factor_},
                double{end_factor_}};
    }

private:
    std::int32_t total_steps_;
    float peak_at_;
    float start_factor_;
    float end_factor_;
};

}  // namespace quillmere::core
