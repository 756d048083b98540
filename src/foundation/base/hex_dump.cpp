/*
 * Formats a byte range as hex lines for logs, cutting out the middle of long ranges so that the
 * output stays bounded.
 */
#include "foundation/base/hex_dump.h"

#include <algorithm>

namespace quorvel {
namespace {

constexpr size_t kBytesPerLine = 16;
constexpr size_t kFullDumpLimit = 3 * kBytesPerLine;
constexpr char kDigits[] = "0123456789abcdef";

void writeLine(const uint8_t* begin, const uint8_t* end, std::ostream& out) {
    const auto count = static_cast<size_t>(end - begin);
    for (const uint8_t* p = begin; p != end; ++p) {
        out << kDigits[*p >> 4] << kDigits[*p & 0x0F] << ' ';
    }
    // Each absent byte takes the three columns of an "xx " group, so the character column lines up
    // on short lines too.
    for (size_t missing = count; missing < kBytesPerLine; ++missing) {
        out << "   ";
    }
    out << ' ';
    for (const uint8_t* p = begin; p != end; ++p) {
        out << ((*p >= 0x20 && *p < 0x7F) ? static_cast<char>(*p) : '.');
    }
    out << '\n';
}

}  // namespace

std::ostream& writeHexDump(const uint8_t* begin, const uint8_t* end, std::ostream& out) {
    out << '\n';
    if (begin == nullptr || end <= begin) {
        return out;
    }
    const auto size = static_cast<size_t>(end - begin);
    // At 49 bytes the first 32 and the last 16 are shown and one is left out. The tail line counts
    // back from the end: for 100 bytes it starts at offset 84, not at a multiple of 16.
    if (size > kFullDumpLimit) {
        writeLine(begin, begin + kBytesPerLine, out);
        writeLine(begin + kBytesPerLine, begin + 2 * kBytesPerLine, out);
        out << "...\n";
        writeLine(end - kBytesPerLine, end, out);
        return out;
    }
    for (const uint8_t* line = begin; line < end; line += kBytesPerLine) {
        writeLine(line, line + std::min(kBytesPerLine, static_cast<size_t>(end - line)), out);
    }
    return out;
}

}  // namespace quorvel
