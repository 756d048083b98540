#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::testing {

// "73 61 63 6B" -> the bytes, for tests that state wire bytes as the protocol text
// prints them. Anything but hex digits is there for the reader and is skipped.
inline std::vector<uint8_t> bytesFromHex(const std::string& spacedHex) {
    std::vector<uint8_t> bytes;
    int high = -1;
    for (const char c : spacedHex) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            continue;
        }
        const int digit = std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    return bytes;
}

}  // namespace quorvel::testing
