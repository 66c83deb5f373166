#pragma once
// Learning-rate schedules: the factor an optimizer multiplies its learning rate by at each step.
//
// Writing a schedule -- everything a new kind must provide:
//  - factor(position): the factor of the step at `position`, the number of steps (batches) the
//    optimizer has taken before it (0 for the first), computed in double from the settings and
//    the position alone, with no allocation (it runs once per batch). Past the schedule's length
//    the last value holds.
//  - what it is (see core/kind.hpp): kind() returns its static Kind and settings() its settings in
//    the Kind's order.
// Schedules hold settings only: the position belongs to the optimizer's state, so one schedule may
// serve any number of optimizers.

#include <cstdint>
#include <vector>

#include "core/kind.hpp"

namespace quillmere::core {

class Schedule {
public:
    virtual ~Schedule() = default;
    virtual double factor(std::int64_t position) const = 0;

    virtual const Kind<Schedule>& kind() const = 0;
    virtual std::vector<SettingValue> settings() const { return {}; }

protected:
    // A kind's checks of its settings: value, or std::invalid_argument "<kind> <what> must be
    // <rule>, got <value>." unless ok.
    static std::int32_t checked(std::int32_t value, bool ok, const char* what, const char* rule);
    static float checked(float value, bool ok, const char* what, const char* rule);
    // At least 1 step.
    static std::int32_t checked_steps(std::int32_t value, const char* what);
    // A finite factor >= 0.
    static float checked_factor(float value, const char* what);
};

// The cosine half-wave from 1 down to `end` as progress goes from 0 to 1 (clamped to [0, 1]).
double cosine_down(double progress, double end);

}  // namespace quillmere::core
