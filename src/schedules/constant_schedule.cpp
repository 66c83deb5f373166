/*
 * Describes a schedule without settings, whose factory ignores the description and builds a
 * default instance.
 */
#include "schedules/constant_schedule.hpp"

#include <memory>

namespace quillmere::core {

const Kind<Schedule> ConstantSchedule::kind_info{
    "ConstantSchedule", {}, {}, {}, false, [](Description&&) -> std::shared_ptr<Schedule> {
        return std::make_shared<ConstantSchedule>();
    }};

}  // namespace quillmere::core
