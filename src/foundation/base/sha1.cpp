#include "foundation/base/sha1.h"

#include <cstring>
#include <stdexcept>

namespace quorvel {
namespace {

constexpr uint32_t rotl(uint32_t value, int bits) {
    return value << bits | value >> (32 - bits);
}

}  // namespace

Sha1::Sha1() : h_{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0} {}

void Sha1::update(const char* begin, const char* end) {
    update(reinterpret_cast<const uint8_t*>(begin), reinterpret_cast<const uint8_t*>(end));
}

void Sha1::update(const uint8_t* begin, const uint8_t* end) {
    if (finalized_) {
        throw std::logic_error("Can't add new data to finalized hash");
    }
    for (const uint8_t* p = begin; p != end; ++p) {
        addByte(*p);
        bitCount_[0] += 8;
        if (bitCount_[0] < 8) {
            ++bitCount_[1];
        }
    }
}

void Sha1::addByte(uint8_t byte) {
    block_[blockLength_++] = byte;
    if (blockLength_ == 64) {
        processBlock();
        blockLength_ = 0;
    }
}

void Sha1::processBlock() {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
        w[i] = static_cast<uint32_t>(block_[4 * i]) << 24 |
               static_cast<uint32_t>(block_[4 * i + 1]) << 16 |
               static_cast<uint32_t>(block_[4 * i + 2]) << 8 | block_[4 * i + 3];
    }
    for (int i = 16; i < 80; ++i) {
        w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    }
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const uint32_t next = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = next;
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
}

void Sha1::finalize() {
    if (finalized_) {
        return;
    }
    const uint32_t low = bitCount_[0];
    const uint32_t high = bitCount_[1];
    addByte(0x80);
    while (blockLength_ != 56) {
        addByte(0);
    }
    for (int shift = 24; shift >= 0; shift -= 8) {
        addByte(static_cast<uint8_t>(high >> shift));
    }
    for (int shift = 24; shift >= 0; shift -= 8) {
        addByte(static_cast<uint8_t>(low >> shift));
    }
    std::memset(block_, 0, sizeof block_);
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 4; ++j) {
            block_[4 * i + j] = static_cast<uint8_t>(h_[i] >> (24 - 8 * j));
        }
    }
    bitCount_[0] = bitCount_[1] = 0;
    finalized_ = true;
}

}  // namespace quorvel
