#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorvel {

// Writes big-endian fields into one contiguous range it does not own. The first
// write that does not fit sets a sticky error flag and writes nothing; every later
// operation then does nothing, so a caller writes a whole object and tests good()
// once at the end. Never allocates, never throws.
class BigEndianWriter {
public:
    // An empty writer that is already failed.
    BigEndianWriter() = default;
    BigEndianWriter(uint8_t* begin, uint8_t* end);

    void writeU8(uint8_t value) { writeUnsigned(value, 1); }
    void writeU16(uint16_t value) { writeUnsigned(value, 2); }
    void writeU32(uint32_t value) { writeUnsigned(value, 4); }
    void writeU64(uint64_t value) { writeUnsigned(value, 8); }
    // Exactly `count` bytes: `source`, then zero bytes where it is shorter.
    void writeBytes(std::span<const uint8_t> source, size_t count);
    // The 16-bit length, then the bytes. A string longer than a 16-bit length can
    // say fails the writer rather than go out with a length that lies.
    void writeString(std::string_view text);
    // Skips `count` bytes and returns a writer over exactly them, to be filled
    // later. When they do not fit, this writer fails and the result is failed too.
    BigEndianWriter reserve(size_t count);

    // Sets the error flag: for a value the wire form cannot express.
    void fail() { failed_ = true; }
    bool good() const { return !failed_; }
    // Bytes from the beginning of the range to the cursor.
    size_t position() const { return static_cast<size_t>(cursor_ - begin_); }

private:
    void writeUnsigned(uint64_t value, size_t width);
    // Fails the writer when fewer than `count` bytes remain; true when they fit.
    bool claim(size_t count);

    uint8_t* begin_ = nullptr;
    uint8_t* end_ = nullptr;
    uint8_t* cursor_ = nullptr;
    bool failed_ = true;
};

}  // namespace quorvel
