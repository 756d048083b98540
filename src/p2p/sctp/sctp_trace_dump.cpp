/*
 * Formats the start of a buffer as one hexadecimal row with its characters beside it, reading no
 * byte beyond the given length.
 */
#include "p2p/sctp/sctp_trace_dump.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace quorvel {

namespace {

constexpr size_t kDumpBytes = 16;
constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::string sctpTraceDump(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    const size_t shown = std::min(length, kDumpBytes);
    std::string text = "\n";
    for (size_t i = 0; i < kDumpBytes; ++i) {
        if (i < shown) {
            text += kHexDigits[bytes[i] >> 4];
            text += kHexDigits[bytes[i] & 0x0F];
            text += ' ';
        } else {
            // Keeps the character column in place for short input: 3 bytes leave 13 gaps, or 39
            // blanks.
            text += "   ";
        }
    }
    text += ' ';
    for (size_t i = 0; i < shown; ++i) {
        text += std::isprint(bytes[i]) != 0 ? static_cast<char>(bytes[i]) : '.';
    }
    text += '\n';
    return text;
}

}  // namespace quorvel
