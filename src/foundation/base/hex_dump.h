#pragma once

#include <cstdint>
#include <ostream>

namespace quorvel {

// A short hex dump for trace lines: a newline, then up to three lines of 16 bytes
// as "xx " groups followed by a space and the bytes as characters ('.' for bytes
// that do not print). Ranges over 48 bytes show the first two lines, "...", and
// the last 16 bytes. An empty range writes only the newline. Never fails.
std::ostream& writeHexDump(const uint8_t* begin, const uint8_t* end, std::ostream& out);

}  // namespace quorvel
