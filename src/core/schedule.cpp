#include "core/schedule.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace quillmere::core {

namespace {

template <typename T>
T checked_value(T value, bool ok, const char* what, const char* rule) {
    if (!ok) {
        std::ostringstream message;
        message << what << " must be " << rule << ", got " << value << ".";
        throw std::invalid_argument(message.str());
    }
    return value;
}

}  // namespace

std::int32_t Schedule::checked(std::int32_t value, bool ok, const char* what, const char* rule) {
    return checked_value(value, ok, what, rule);
}

float Schedule::checked(float value, bool ok, const char* what, const char* rule) {
    return checked_value(value, ok, what, rule);
}

std::int32_t Schedule::checked_steps(std::int32_t value, const char* what) {
    return checked(value, value >= 1, what, "at least 1");
}

float Schedule::checked_factor(float value, const char* what) {
    return checked(value, std::isfinite(value) && value >= 0.0f, what, "a finite number >= 0");
}

double cosine_down(double progress, double end) {
    const double p = std::clamp(progress, 0.0, 1.0);
    return end + (1.0 - end) * 0.5 * (1.0 + std::cos(M_PI * p));
}

}  // namespace quillmere::core
