/*
 * Turns bytes into hexadecimal text; toHex builds on appendHex, which makes room and lets writeHex
 * fill it in.
 */
#include "foundation/base/hex.h"

namespace quorvel {
namespace {
constexpr char kDigits[] = "0123456789abcdef";
}

void writeHex(char* out, const uint8_t* begin, const uint8_t* end) {
    for (const uint8_t* p = begin; p != end; ++p) {
        *out++ = kDigits[*p >> 4];
        *out++ = kDigits[*p & 0x0F];
    }
}

// Grows the string once and writes in place after the old text. The byte range must not lie inside
// `out`, because the resize may move its buffer.
void appendHex(std::string& out, const uint8_t* begin, const uint8_t* end) {
    const size_t at = out.size();
    out.resize(at + 2 * static_cast<size_t>(end - begin));
    writeHex(out.data() + at, begin, end);
}

std::string toHex(const uint8_t* begin, const uint8_t* end) {
    std::string out;
    appendHex(out, begin, end);
    return out;
}

}  // namespace quorvel
