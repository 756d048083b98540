#pragma once

#include <cstdint>
#include <string>

#include "foundation/base/media_types.h"
#include "foundation/base/time.h"

// The text forms of parameter values the system sends. Integers are plain decimal
// with "-" only for a negative value.
namespace quorvel::ryx {

// A flag parameter is present with this value, or absent.
inline constexpr char kFlagText[] = "1";
// "startTime" of a live start.
inline constexpr char kLiveStartTimeText[] = "now";

// Microseconds since 1970 as the signed count the device reads back.
std::string timeText(Time time);
// Whole seconds, the fraction cut off toward zero.
std::string wholeSecondsText(Duration duration);
// "0" forwards, "1" backwards.
std::string directionText(dir::Direction direction);
// 17 significant digits ("%.17g"), so that the device reads back the same double;
// "nan" and "inf" with a "-" when the sign bit is set.
std::string axisText(double value);

}  // namespace quorvel::ryx
