#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

    uint8_t readU8() { return readFixed<uint8_t>(); }
    uint16_t readU16() { return readFixed<uint16_t>(); }
    uint32_t readU32() { return readFixed<uint32_t>(); }
    uint64_t readU64() { return readFixed<uint64_t>(); }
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
    // Parsers read every header field through these, so they stay inline: one
    // bounds test, one unaligned load and a byte swap.
    template <typename Unsigned>
    Unsigned readFixed() {
        if (failed_ || remaining() < sizeof(Unsigned)) {
            failed_ = true;
            return 0;
        }
        Unsigned value;
        std::memcpy(&value, cursor_, sizeof(Unsigned));
        cursor_ += sizeof(Unsigned);
        return fromBigEndian(value);
    }
    template <typename Unsigned>
    static Unsigned fromBigEndian(Unsigned value) {
        static_assert(std::endian::native == std::endian::little ||
                      std::endian::native == std::endian::big);
        if constexpr (std::endian::native == std::endian::big || sizeof(Unsigned) == 1) {
            return value;
        } else if constexpr (sizeof(Unsigned) == 2) {
            return __builtin_bswap16(value);
        } else if constexpr (sizeof(Unsigned) == 4) {
            return __builtin_bswap32(value);
        } else {
            static_assert(sizeof(Unsigned) == 8);
            return __builtin_bswap64(value);
        }
    }
    // Fails the reader when fewer than `count` bytes remain; true when they are there.
    bool claim(size_t count);

    const uint8_t* begin_;
    const uint8_t* end_;
    const uint8_t* cursor_;
    bool failed_ = false;
};

}  // namespace quorvel
