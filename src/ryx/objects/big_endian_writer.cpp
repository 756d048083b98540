/*
 * Fixed-width fields, padded blocks and reserved ranges all pass through claim before the cursor
 * moves, so a refused claim leaves the bytes and the cursor as they were.
 */
#include "ryx/objects/big_endian_writer.h"

#include <algorithm>
#include <limits>

namespace quorvel {

BigEndianWriter::BigEndianWriter(uint8_t* begin, uint8_t* end)
    : begin_(begin), end_(end), cursor_(begin), failed_(false) {}

bool BigEndianWriter::claim(size_t count) {
    if (failed_ || static_cast<size_t>(end_ - cursor_) < count) {
        failed_ = true;
        return false;
    }
    return true;
}

void BigEndianWriter::writeUnsigned(uint64_t value, size_t width) {
    if (!claim(width)) {
        return;
    }
    // Shifting makes the output independent of the host's byte order: for 0x0203 and width 2, the
    // shift by 8 gives 0x02 and the shift by 0 gives 0x03.
    for (size_t i = width; i > 0; --i) {
        *cursor_++ = static_cast<uint8_t>(value >> (8 * (i - 1)));
    }
}

void BigEndianWriter::writeBytes(std::span<const uint8_t> source, size_t count) {
    if (!claim(count)) {
        return;
    }
    // A source longer than `count` is cut off; a shorter one leaves the difference to the zero
    // fill.
    const size_t copied = std::min(source.size(), count);
    cursor_ = std::copy_n(source.data(), copied, cursor_);
    cursor_ = std::fill_n(cursor_, count - copied, uint8_t{0});
}

void BigEndianWriter::writeString(std::string_view text) {
    if (text.size() > std::numeric_limits<uint16_t>::max()) {
        failed_ = true;
        return;
    }
    writeU16(static_cast<uint16_t>(text.size()));
    writeBytes({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, text.size());
}

BigEndianWriter BigEndianWriter::reserve(size_t count) {
    if (!claim(count)) {
        return {};
    }
    // Both writers point into the same memory but keep separate cursors and flags.
    BigEndianWriter reserved(cursor_, cursor_ + count);
    cursor_ += count;
    return reserved;
}

}  // namespace quorvel
