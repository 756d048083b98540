/*
 * Narrows StringSection's 64-bit number parsing to 32 bits, in a throwing and a non-throwing form.
 */
#include "foundation/base/number_field.h"

#include <limits>

#include "foundation/base/bad_format_error.h"

namespace quorvel {

uint32_t parseNumberField(StringSection text, bool hexadecimal) {
    const uint64_t value = text.parseNumber(hexadecimal);
    // Digits that parse well can still be too large: 4294967296 fits in 64 bits but is refused
    // here, with the same error as a bad digit.
    if (value > std::numeric_limits<uint32_t>::max()) {
        throw BadFormatError(kBadNumberField);
    }
    return static_cast<uint32_t>(value);
}

bool tryParseNumberField(StringSection text, uint32_t& value, bool hexadecimal) {
    uint64_t wide = 0;
    if (!text.tryParseNumber(wide, hexadecimal) || wide > std::numeric_limits<uint32_t>::max()) {
        return false;
    }
    value = static_cast<uint32_t>(wide);
    return true;
}

}  // namespace quorvel
