#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel {

// Writes bits, most significant first, into a fixed buffer it does not own. The
// partly filled last byte is stored after every write (its unwritten bits 0), so
// the output is always readable. A write that does not fit sets a sticky error
// flag and writes nothing of that field; the leading zeros of an Exp-Golomb code
// are written even when the rest of the code then does not fit. Never throws and
// never touches memory outside the buffer.
class BitWriter {
public:
    static constexpr int kMaxFixedWidth = 32;

    BitWriter(uint8_t* data, size_t size);

    // n <= kMaxFixedWidth; the low n bits of value.
    void writeBits(int n, uint32_t value);
    void writeUe(uint32_t value);
    void writeSe(int32_t value);
    void writeZeroBits(size_t n);

    size_t bitsLeft() const;
    // Bytes touched so far, the partly filled one included.
    size_t bytesWritten() const;
    bool failed() const { return failed_; }

private:
    void writeWide(int n, uint64_t value);
    void writeBit(unsigned bit);

    uint8_t* begin_;
    uint8_t* end_;
    // The byte being filled; its first partialBits_ bits are written.
    uint8_t* current_;
    int partialBits_ = 0;
    bool failed_ = false;
};

}  // namespace quorvel
