/*
 * Each variable-length read first passes through claim, which either vouches for the whole count
 * or sets the sticky flag, so the cursor moves only over bytes known to be there.
 */
#include "ryx/objects/big_endian_reader.h"

#include <algorithm>

namespace quorvel {

BigEndianReader::BigEndianReader(const uint8_t* begin, const uint8_t* end)
    : begin_(begin), end_(end), cursor_(begin) {}

bool BigEndianReader::claim(size_t count) {
    // Comparing counts before moving the cursor means even a huge count never forms a pointer past
    // end_.
    if (failed_ || remaining() < count) {
        failed_ = true;
        return false;
    }
    return true;
}

void BigEndianReader::skip(size_t count) {
    if (claim(count)) {
        cursor_ += count;
    }
}

void BigEndianReader::readBytes(std::span<uint8_t> target) {
    if (claim(target.size())) {
        std::copy_n(cursor_, target.size(), target.data());
        cursor_ += target.size();
    }
}

std::string BigEndianReader::readString() {
    // An unreadable length comes back as 0 with the flag set, so the second call yields an empty
    // string.
    const uint16_t length = readU16();
    return readString(length);
}

std::string BigEndianReader::readString(size_t length) {
    if (!claim(length)) {
        return {};
    }
    std::string text(reinterpret_cast<const char*>(cursor_), length);
    cursor_ += length;
    return text;
}

}  // namespace quorvel
