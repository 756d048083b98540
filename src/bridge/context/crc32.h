#pragma once

#include <cstdint>

namespace quorvel {

// The running CRC-32 of IEEE 802.3 (zlib's), fed byte range by byte range. There is
// no reset: a new checksum needs a new object. One thread at a time.
class Crc32 {
public:
    // Feeds the bytes [begin, end).
    void update(const uint8_t* begin, const uint8_t* end);
    // The checksum of everything fed so far; reading changes nothing.
    uint32_t get() const { return ~register_; }

private:
    uint32_t register_ = 0xFFFFFFFFu;
};

}  // namespace quorvel
