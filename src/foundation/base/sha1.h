#pragma once

#include <cstdint>

namespace quorvel {

// SHA-1 (FIPS 180-1) as a value: update, finalize once, then read the digest.
class Sha1 {
public:
    static constexpr unsigned kDigestSize = 20;

    Sha1();
    // Throws std::logic_error "Can't add new data to finalized hash" after finalize.
    void update(const uint8_t* begin, const uint8_t* end);
    void update(const char* begin, const char* end);
    // A second call does nothing.
    void finalize();

    // Empty until finalized.
    const uint8_t* digestBegin() const { return block_; }
    const uint8_t* digestEnd() const { return block_ + digestSize(); }
    unsigned digestSize() const { return finalized_ ? kDigestSize : 0; }

private:
    void addByte(uint8_t byte);
    void processBlock();

    uint32_t h_[5];
    uint32_t bitCount_[2] = {0, 0};
    uint16_t blockLength_ = 0;
    uint8_t block_[64] = {};
    bool finalized_ = false;
};

}  // namespace quorvel
