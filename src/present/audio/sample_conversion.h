#pragma once

#include <cstdint>

namespace quorvel {

// A float sample (full scale ±1.0) as 16-bit: scaled by 32768, truncated toward
// zero and saturated, so +1.0 is 32767 and -1.0 is -32768. NaN is silence.
int16_t floatToS16(float sample);

}  // namespace quorvel
