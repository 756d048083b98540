#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel {

// Reads bits, most significant first, from a byte range it does not own. A read
// that finds too few bits sets a sticky error flag and yields 0 without moving.
// Once the flag is set every Exp-Golomb read yields 0, while fixed-width reads
// still succeed where enough bits remain. An Exp-Golomb code with more than
// kMaxExpGolombLeadingZeros leading zeros cannot hold a 32-bit value: it fails
// the reader too, after consuming only its zeros, so a run of zero bytes costs at
// most 32 bit reads. Never throws and never touches memory outside the range.
class BitReader {
public:
    static constexpr int kMaxExpGolombLeadingZeros = 31;
    static constexpr int kMaxFixedWidth = 32;

    BitReader(const uint8_t* data, size_t size);

    uint32_t readBit();
    // n <= kMaxFixedWidth; a wider n fails the reader.
    uint32_t readBits(int n);
    void skipBits(size_t n);
    uint32_t readUe();
    int32_t readSe();

    size_t bitsLeft() const;
    bool failed() const { return failed_; }
    // True when the failure came from an Exp-Golomb code too long for 32 bits.
    bool overlongCode() const { return overlongCode_; }

private:
    void loadNextByte();

    const uint8_t* end_;
    const uint8_t* current_;
    // The partly consumed byte, shifted so that its next bit is the top bit.
    uint8_t partial_ = 0;
    int partialBits_ = 0;
    bool failed_ = false;
    bool overlongCode_ = false;
};

}  // namespace quorvel
