/*
 * Writes fixed-width fields and Exp-Golomb codes bit by bit into a caller's buffer. Every write
 * ends in writeBit, which has no bounds check of its own; writeWide and writeZeroBits compare the
 * whole length with bitsLeft before they call it.
 */
#include "decode/h264/bit_writer.h"

#include <bit>

namespace quorvel {

BitWriter::BitWriter(uint8_t* data, size_t size)
    : begin_(data), end_(data + size), current_(data) {}

size_t BitWriter::bitsLeft() const {
    return static_cast<size_t>(end_ - current_) * 8 - static_cast<size_t>(partialBits_);
}

size_t BitWriter::bytesWritten() const {
    return static_cast<size_t>(current_ - begin_) + (partialBits_ > 0 ? 1 : 0);
}

void BitWriter::writeBit(unsigned bit) {
    // Clearing on the first bit lets the OR below work on a buffer with old content and keeps the
    // unwritten bits 0.
    if (partialBits_ == 0) {
        *current_ = 0;
    }
    *current_ = static_cast<uint8_t>(*current_ | (bit << (7 - partialBits_)));
    if (++partialBits_ == 8) {
        ++current_;
        partialBits_ = 0;
    }
}

void BitWriter::writeWide(int n, uint64_t value) {
    if (static_cast<size_t>(n) > bitsLeft()) {
        failed_ = true;
        return;
    }
    for (int i = n - 1; i >= 0; --i) {
        writeBit(static_cast<unsigned>((value >> i) & 1));
    }
}

void BitWriter::writeBits(int n, uint32_t value) {
    if (n < 0 || n > kMaxFixedWidth) {
        failed_ = true;
        return;
    }
    writeWide(n, value);
}

void BitWriter::writeUe(uint32_t value) {
    // Widened first, since adding 1 to 0xFFFFFFFF in 32 bits would give 0. For 7 this is 8, binary
    // 1000, written behind three zeros as 0001000.
    const uint64_t codePlusOne = uint64_t{value} + 1;
    const int significantBits = std::bit_width(codePlusOne);
    writeZeroBits(static_cast<size_t>(significantBits - 1));
    writeWide(significantBits, codePlusOne);
}

void BitWriter::writeSe(int32_t value) {
    const int64_t wide = value;
    // Positive values take the odd code numbers and the rest the even ones: 2 becomes 3 and -2
    // becomes 4.
    writeUe(static_cast<uint32_t>(wide > 0 ? 2 * wide - 1 : -2 * wide));
}

void BitWriter::writeZeroBits(size_t n) {
    if (n > bitsLeft()) {
        failed_ = true;
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        writeBit(0);
    }
}

}  // namespace quorvel
