#pragma once
// StepSchedule: the factor gamma^floor(position / step_size): the rate is multiplied by gamma
// after every step_size steps (batches).

#include "core/schedule.hpp"

namespace quillmere::core {

class StepSchedule : public Schedule {
public:
    static constexpr float default_gamma = 0.1f;

    // std::invalid_argument for a step_size below 1 or a gamma that is not a finite number >= 0.
    explicit StepSchedule(std::int32_t step_size, float gamma = default_gamma);

    double factor(std::int64_t position) const override;

    static const Kind<Schedule> kind_info;
    const Kind<Schedule>& kind() const override { return kind_info; }
    std::vector<SettingValue> settings() const override {
        return {std::int64_t{step_size_}, double{gamma_}};
    }

private:
    std::int32_t step_size_;
    float gamma_;
};

}  // namespace quillmere::core
