#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quorvel {

// Standard base64 (RFC 4648) with "=" padding and no line breaks.
std::string base64Encode(std::span<const unsigned char> bytes);
std::string base64Encode(std::span<const char> bytes);

}  // namespace quorvel
