#pragma once

#include <cstdint>
#include <iosfwd>

#include "foundation/base/evp_digest.h"

namespace quorvel {

// MD5 (RFC 1321) as a value: update, finalize once, then read the digest.
class Md5 {
public:
    static constexpr unsigned kDigestSize = 16;

    Md5();
    // Both throw std::logic_error "MD5 hash already finalized" once finalized, and
    // leave the digest as it was.
    void update(const uint8_t* begin, const uint8_t* end);
    void update(const char* begin, const char* end);
    void finalize();

    const uint8_t* digestBegin() const { return digest_; }
    const uint8_t* digestEnd() const { return digest_ + digestSize(); }
    unsigned digestSize() const { return finalized_ ? kDigestSize : 0; }
    bool finalized() const { return finalized_; }

private:
    void checkOpen() const;

    EvpDigest running_;
    uint8_t digest_[kDigestSize] = {};
    bool finalized_ = false;
};

// 32 lower-case hexadecimal digits, or "(undefined)" before finalize.
std::ostream& operator<<(std::ostream& out, const Md5& md5);

}  // namespace quorvel
