/*
 * Turns times, durations, directions and axis values into the text that control parameters carry.
 */
#include "clients/control/control_value_text.h"

#include <cmath>
#include <cstdio>

namespace quorvel::ryx {
namespace {

constexpr int kAxisPrecision = 17;

}  // namespace

std::string timeText(Time time) {
    return std::to_string(static_cast<int64_t>(time.toTimestamp()));
}

std::string wholeSecondsText(Duration duration) {
    return std::to_string(duration.totalSeconds());
}

std::string directionText(dir::Direction direction) {
    return std::to_string(static_cast<int32_t>(direction));
}

std::string axisText(double value) {
    // signbit also sees the sign of -0.0 and of a NaN, which a comparison with 0 would miss.
    const char* sign = std::signbit(value) ? "-" : "";
    // NaN and infinity are spelled out here because printf's text for them differs between C
    // libraries.
    if (std::isnan(value)) {
        return std::string(sign) + "nan";
    }
    if (std::isinf(value)) {
        return std::string(sign) + "inf";
    }
    // The longest form is "-d.dddddddddddddddde-308": 24 characters.
    char text[32];
    std::snprintf(text, sizeof text, "%.*g", kAxisPrecision, value);
    return text;
}

}  // namespace quorvel::ryx
