#pragma once

#include <cstdint>

#include "foundation/base/string_section.h"

namespace quorvel {

// Every character must be a digit of the base (decimal, or hexadecimal in either
// letter case); the empty text reads as 0. A value that does not fit in 32 bits is
// malformed too. Throws BadFormatError "Badly formatted number field".
uint32_t parseNumberField(StringSection text, bool hexadecimal);
// The same rule without throwing; `value` is written only on success.
bool tryParseNumberField(StringSection text, uint32_t& value, bool hexadecimal);

}  // namespace quorvel
