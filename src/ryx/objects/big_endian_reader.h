#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quorvel {

// Reads big-endian fields from one contiguous range it does not own. The first
// read that finds too few bytes sets a sticky error flag and yields 0 (or an empty
// string); every later read then yields 0 too, so a parser reads a whole object
// and tests good() once. Never throws; a string read allocates only what the
// range really holds.
class BigEndianReader {
public:
    BigEndianReader(const uint8_t* begin, const uint8_t* end);
    explicit BigEndianReader(std::span<const uint8_t> bytes)
        : BigEndianReader(bytes.data(), bytes.data() + bytes.size()) {}

    uint8_t readU8() { return static_cast<uint8_t>(readUnsigned(1)); }
    uint16_t readU16() { return static_cast<uint16_t>(readUnsigned(2)); }
    uint32_t readU32() { return static_cast<uint32_t>(readUnsigned(4)); }
    uint64_t readU64() { return readUnsigned(8); }
    void skip(size_t count);
    // Fills `target` whole, or fails and leaves it as it was.
    void readBytes(std::span<uint8_t> target);
    // A 16-bit length, then that many bytes.
    std::string readString();
    // Exactly `length` bytes.
    std::string readString(size_t length);

    bool good() const { return !failed_; }
    size_t remaining() const { return static_cast<size_t>(end_ - cursor_); }
    // Bytes from the beginning of the range to the cursor.
    size_t position() const { return static_cast<size_t>(cursor_ - begin_); }

private:
    uint64_t readUnsigned(size_t width);
    // Fails the reader when fewer than `count` bytes remain; true when they are there.
    bool claim(size_t count);

    const uint8_t* begin_;
    const uint8_t* end_;
    const uint8_t* cursor_;
    bool failed_ = false;
};

}  // namespace quorvel
