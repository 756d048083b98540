/*
 * Converts between byte vectors and big-endian fields. On the writing side the integer fields go
 * through put, and an object's length is patched in afterwards because it is unknown when the
 * header is written. On the reading side every access passes through claim, which checks the range
 * before the cursor moves.
 */
#include "tests/support/device/wire.h"

#include <stdexcept>

namespace quorvel::testing::device {

uint32_t tagValue(const std::string& tag) {
    if (tag.size() != 4) {
        throw std::invalid_argument("an object type has four letters: " + tag);
    }
    // The first letter ends up in the highest byte: "ABCD" becomes 0x41424344.
    uint32_t value = 0;
    for (char letter : tag) {
        value = (value << 8) | static_cast<uint8_t>(letter);
    }
    return value;
}

std::string tagText(uint32_t value) {
    std::string text(4, ' ');
    for (int i = 3; i >= 0; --i) {
        text[static_cast<size_t>(i)] = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
    return text;
}

// Emits the highest of the `width` bytes first and drops any bits above them, so a value must fit
// its field: 0x1234 at width 2 gives 0x12, 0x34.
void WireWriter::put(uint64_t value, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
        out_.push_back(static_cast<uint8_t>(value >> shift));
    }
}

void WireWriter::string(const std::string& value) {
    u16(value.size());
    out_.insert(out_.end(), value.begin(), value.end());
}

void WireWriter::blob(const Bytes& value) {
    u16(value.size());
    bytes(value);
}

size_t WireWriter::beginObject(const std::string& tag) {
    const size_t start = out_.size();
    u32(tagValue(tag));
    u32(0);
    return start;
}

void WireWriter::finishObject(size_t start, uint64_t extra) {
    // The length counts the eight header bytes. An object begun at offset 10 with 12 body bytes
    // ends at 30, and with an extra of 100 its length is 30 - 10 + 100 = 120.
    const uint64_t length = out_.size() - start + extra;
    for (int i = 0; i < 4; ++i) {
        out_[start + 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (24 - 8 * i));
    }
}

bool WireReader::claim(size_t count) {
    // A read that does not fit consumes nothing, yet it blocks even smaller reads after it, so
    // callers can read several fields and check good() once.
    if (failed_ || remaining() < count) {
        failed_ = true;
        return false;
    }
    return true;
}

uint64_t WireReader::take(int width) {
    if (!claim(static_cast<size_t>(width))) {
        return 0;
    }
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
        value = (value << 8) | *cursor_++;
    }
    return value;
}

void WireReader::skip(size_t count) {
    if (claim(count)) {
        cursor_ += count;
    }
}

Bytes WireReader::bytes(size_t count) {
    if (!claim(count)) {
        return {};
    }
    Bytes value(cursor_, cursor_ + count);
    cursor_ += count;
    return value;
}

std::string WireReader::string() {
    // If the length itself cannot be read, u16 gives 0 and the sticky failure makes bytes return
    // empty as well.
    const Bytes value = bytes(u16());
    return std::string(value.begin(), value.end());
}

Bytes WireReader::blob() {
    return bytes(u16());
}

}  // namespace quorvel::testing::device
