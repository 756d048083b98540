/*
 * Reads fixed-width fields and Exp-Golomb codes bit by bit from a byte range. Bits come from the
 * top of a one-byte cache that loadNextByte refills, and bitsLeft counts that cache plus the
 * untouched bytes. Reads and skips compare against bitsLeft before they move, which is what makes
 * the unchecked loadNextByte stay in range.
 */
#include "decode/h264/bit_reader.h"

namespace quorvel {

BitReader::BitReader(const uint8_t* data, size_t size) : end_(data + size), current_(data) {}

size_t BitReader::bitsLeft() const {
    return static_cast<size_t>(partialBits_) + static_cast<size_t>(end_ - current_) * 8;
}

void BitReader::loadNextByte() {
    partial_ = *current_++;
    partialBits_ = 8;
}

uint32_t BitReader::readBit() {
    return readBits(1);
}

uint32_t BitReader::readBits(int n) {
    if (n < 0 || n > kMaxFixedWidth || static_cast<size_t>(n) > bitsLeft()) {
        failed_ = true;
        return 0;
    }
    uint64_t value = 0;
    for (int i = 0; i < n; ++i) {
        if (partialBits_ == 0) {
            loadNextByte();
        }
        value = (value << 1) | (partial_ >> 7);
        partial_ = static_cast<uint8_t>(partial_ << 1);
        --partialBits_;
    }
    return static_cast<uint32_t>(value);
}

void BitReader::skipBits(size_t n) {
    if (n > bitsLeft()) {
        failed_ = true;
        return;
    }
    // Use up the cached bits first, then jump whole bytes. With 5 bits cached, skipping 11 leaves
    // 6, so one byte is loaded and 2 of its bits remain.
    const size_t fromPartial = n < static_cast<size_t>(partialBits_) ? n : partialBits_;
    partial_ = static_cast<uint8_t>(partial_ << fromPartial);
    partialBits_ -= static_cast<int>(fromPartial);
    n -= fromPartial;
    current_ += n / 8;
    const int rest = static_cast<int>(n % 8);
    if (rest > 0) {
        loadNextByte();
        partial_ = static_cast<uint8_t>(partial_ << rest);
        partialBits_ -= rest;
    }
}

uint32_t BitReader::readUe() {
    int leadingZeros = 0;
    // A failed readBit also returns 0, so the flag has to be checked to tell it from a real zero
    // bit.
    while (!failed_ && readBit() == 0) {
        if (failed_) {
            break;
        }
        if (++leadingZeros > kMaxExpGolombLeadingZeros) {
            failed_ = true;
            overlongCode_ = true;
        }
    }
    if (failed_ || leadingZeros == 0) {
        return 0;
    }
    const uint32_t suffix = readBits(leadingZeros);
    if (failed_) {
        return 0;
    }
    // "00100" has two zeros and suffix 0, giving 3 + 0 = 3. At 31 zeros the largest result is
    // 0xFFFFFFFE, so the sum cannot wrap.
    return ((uint32_t{1} << leadingZeros) - 1) + suffix;
}

int32_t BitReader::readSe() {
    const uint32_t codeNumber = readUe();
    if (codeNumber % 2 == 1) {
        return static_cast<int32_t>(codeNumber / 2 + 1);
    }
    return -static_cast<int32_t>(codeNumber / 2);
}

}  // namespace quorvel
