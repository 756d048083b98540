#pragma once

#include <cstdint>
#include <string>

namespace quorvel {

// Lower-case hexadecimal, two characters per byte.
std::string toHex(const uint8_t* begin, const uint8_t* end);
void appendHex(std::string& out, const uint8_t* begin, const uint8_t* end);
// Writes 2 * (end - begin) characters, no terminator.
void writeHex(char* out, const uint8_t* begin, const uint8_t* end);

}  // namespace quorvel
