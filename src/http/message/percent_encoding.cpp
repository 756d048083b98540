/*
 * Converts between raw bytes and percent-encoded text, one byte at a time. percentEncode asks
 * needsPercentEncoding about each byte and builds the digits with hexDigitUpper. percentDecode
 * reverses this through hexDigitValue, whose exception ends the decoding at a bad digit.
 */
#include "http/message/percent_encoding.h"

#include "foundation/base/bad_format_error.h"

namespace quorvel {

bool needsPercentEncoding(char c) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    return !(letter || digit || c == '-' || c == '.' || c == '_' || c == '~');
}

char hexDigitUpper(int value) {
    return "0123456789ABCDEF"[value & 0xF];
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    throw BadFormatError("Bad hex character in percent-encoded text");
}

std::string percentEncode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (!needsPercentEncoding(c)) {
            out.push_back(c);
            continue;
        }
        // The unsigned value keeps both halves in 0-15 where char is signed: 0xE9 gives 14 and 9,
        // written as "%E9".
        const auto byte = static_cast<unsigned char>(c);
        out.push_back('%');
        out.push_back(hexDigitUpper(byte >> 4));
        out.push_back(hexDigitUpper(byte & 0xF));
    }
    return out;
}

std::string percentDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Three characters must remain, counting the '%'. "abc%4" has two left at i = 3 and throws
        // before text[i + 2] is read.
        if (text.size() - i < 3) {
            throw BadFormatError("Unexpected end of input in percent-encoded text");
        }
        const int high = hexDigitValue(text[i + 1]);
        const int low = hexDigitValue(text[i + 2]);
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

}  // namespace quorvel
