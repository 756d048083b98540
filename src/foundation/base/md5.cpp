#include "foundation/base/md5.h"

#include <cstring>
#include <ostream>
#include <stdexcept>

#include "foundation/base/hex.h"

namespace quorvel {
namespace {

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t rotl(uint32_t value, int bits) {
    return value << bits | value >> (32 - bits);
}

}  // namespace

Md5::Md5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

void Md5::update(const char* begin, const char* end) {
    update(reinterpret_cast<const uint8_t*>(begin), reinterpret_cast<const uint8_t*>(end));
}

void Md5::update(const uint8_t* begin, const uint8_t* end) {
    if (finalized_) {
        throw std::logic_error("MD5 hash already finalized");
    }
    const auto length = static_cast<uint32_t>(end - begin);
    uint32_t index = (bitCount_[0] >> 3) & 0x3F;
    bitCount_[0] += length << 3;
    if (bitCount_[0] < (length << 3)) {
        ++bitCount_[1];
    }
    bitCount_[1] += length >> 29;
    const uint32_t room = 64 - index;
    uint32_t i = 0;
    if (length >= room) {
        std::memcpy(buffer_ + index, begin, room);
        transform(buffer_);
        for (i = room; i + 63 < length; i += 64) {
            transform(begin + i);
        }
        index = 0;
    }
    std::memcpy(buffer_ + index, begin + i, length - i);
}

void Md5::transform(const uint8_t* block) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
        m[i] = static_cast<uint32_t>(block[4 * i]) | static_cast<uint32_t>(block[4 * i + 1]) << 8 |
               static_cast<uint32_t>(block[4 * i + 2]) << 16 |
               static_cast<uint32_t>(block[4 * i + 3]) << 24;
    }
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        const uint32_t next = b + rotl(a + f + kSine[i] + m[g], kShift[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

void Md5::finalize() {
    if (finalized_) {
        throw std::logic_error("MD5 hash already finalized");
    }
    uint8_t length[8];
    for (int i = 0; i < 8; ++i) {
        length[i] = static_cast<uint8_t>(bitCount_[i / 4] >> (8 * (i % 4)));
    }
    static const uint8_t kPadding[64] = {0x80};
    const uint32_t index = (bitCount_[0] >> 3) & 0x3F;
    const uint32_t padLength = index < 56 ? 56 - index : 120 - index;
    update(kPadding, kPadding + padLength);
    update(length, length + 8);
    for (int i = 0; i < 16; ++i) {
        digest_[i] = static_cast<uint8_t>(state_[i / 4] >> (8 * (i % 4)));
    }
    std::memset(state_, 0, sizeof state_);
    std::memset(bitCount_, 0, sizeof bitCount_);
    std::memset(buffer_, 0, sizeof buffer_);
    finalized_ = true;
}

std::ostream& operator<<(std::ostream& out, const Md5& md5) {
    if (!md5.finalized()) {
        return out << "(undefined)";
    }
    return out << toHex(md5.digestBegin(), md5.digestEnd());
}

}  // namespace quorvel
