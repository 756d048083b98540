/*
 * Computes an HMAC-SHA1 through OpenSSL's one-shot call and turns each failure into an exception.
 */
#include "p2p/stun/hmac_sha1.h"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace quorvel::stun {

std::array<uint8_t, 20> hmacSha1(const uint8_t* data, size_t dataSize, const uint8_t* key,
                                 size_t keySize) {
    // A key of 64 bytes passes, one of 65 is refused.
    if (keySize > kHmacBlockSize) {
        throw std::logic_error("HMAC key too long");
    }
    // Stands in for empty input, whose pointer may be null; with length 0 it adds nothing to the
    // digest.
    static const uint8_t kNoKey = 0;
    std::array<uint8_t, 20> digest{};
    unsigned int digestSize = 0;
    if (HMAC(EVP_sha1(), keySize == 0 ? &kNoKey : key, static_cast<int>(keySize),
             dataSize == 0 ? &kNoKey : data, dataSize, digest.data(), &digestSize) == nullptr ||
        digestSize != digest.size()) {
        throw std::runtime_error("HMAC-SHA1 failed");
    }
    return digest;
}

}  // namespace quorvel::stun
