#pragma once
// CyclicCosineSchedule: `cycles` cosine cycles on a logarithmic time scale, each twice as long as
// the one before, as RealMLP's default schedule ("coslog4" with 4 cycles). With t = min(1,
// position / total_steps), the fraction of the steps taken,
//     factor = (1 - cos(2π·log2(1 + (2^cycles - 1)·t))) / 2
// which is 0 at t = 0, at the end of each cycle (t = (2^j - 1) / (2^cycles - 1)) and from
// total_steps on, and 1 in the middle of each cycle.

#include "core/schedule.hpp"

namespace quillmere::core {

class CyclicCosineSchedule : public Schedule {
public:
    static constexpr std::int32_t default_cycles = 4;
    static constexpr std::int32_t max_cycles = 30;

    // std::invalid_argument for total_steps below 1 or cycles outside 1 .. 30.
    explicit CyclicCosineSchedule(std::int32_t total_steps, std::int32_t cycles = default_cycles);

    double factor(std::int64_t position) const override;

    static const Kind<Schedule> kind_info;
    const Kind<Schedule>& kind() const override { return kind_info; }
    std::vector<SettingValue> settings() const override {
        return {std::int64_t{total_steps_}, std::int64_t{cycles_}};
    }

private:
    std::int32_t total_steps_;
    std::int32_t cycles_;
};

}  // namespace quillmere::core
