#pragma once
// ConstantSchedule: factor 1 at every step (the learning rate as it is).

#include "core/schedule.hpp"

namespace quillmere::core {

class ConstantSchedule : public Schedule {
public:
    double factor(std::int64_t) const override { return 1.0; }

    static const Kind<Schedule> kind_info;
    const Kind<Schedule>& kind() const override { return kind_info; }
};

}  // namespace quillmere::core
