#pragma once

#include <cstdint>

#include "foundation/base/evp_digest.h"

namespace quorvel {

// SHA-1 (FIPS 180-1) as a value: update, finalize once, then read the digest.
class Sha1 {
public:
    static constexpr unsigned kDigestSize = 20;

    Sha1();
    // Throws std::logic_error "Can't add new data to finalized hash" after finalize,
    // and leaves the digest as it was.
    void update(const uint8_t* begin, const uint8_t* end);
    void update(const char* begin, const char* end);
    // A second call does nothing: the digest stays the same.
    void finalize();

    // Empty until finalized.
    const uint8_t* digestBegin() const { return digest_; }
    const uint8_t* digestEnd() const { return digest_ + digestSize(); }
    unsigned digestSize() const { return finalized_ ? kDigestSize : 0; }

private:
    void checkOpen() const;

    EvpDigest running_;
    uint8_t digest_[kDigestSize] = {};
    bool finalized_ = false;
};

}  // namespace quorvel
