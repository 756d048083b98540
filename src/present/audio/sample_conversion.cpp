/*
 * Converts one float sample to a 16-bit integer.
 */
#include "present/audio/sample_conversion.h"

#include <cmath>

namespace quorvel {

int16_t floatToS16(float sample) {
    if (std::isnan(sample)) {
        return 0;
    }
    const double scaled = std::trunc(static_cast<double>(sample) * 32768.0);
    // Limits are applied before the cast, because converting an out-of-range double to int16_t is
    // undefined.
    if (scaled >= 32767.0) {
        return 32767;
    }
    if (scaled <= -32768.0) {
        return -32768;
    }
    return static_cast<int16_t>(scaled);
}

}  // namespace quorvel
