/*
 * Computes SHA-1 through an OpenSSL digest and stores the result, refusing input once finished.
 */
#include "foundation/base/sha1.h"

#include <stdexcept>

#include <openssl/evp.h>

namespace quorvel {

Sha1::Sha1() : running_(EVP_sha1()) {}

void Sha1::checkOpen() const {
    if (finalized_) {
        throw std::logic_error("Can't add new data to finalized hash");
    }
}

void Sha1::update(const char* begin, const char* end) {
    checkOpen();
    running_.update(begin, static_cast<size_t>(end - begin));
}

void Sha1::update(const uint8_t* begin, const uint8_t* end) {
    checkOpen();
    running_.update(begin, static_cast<size_t>(end - begin));
}

// Returning early keeps the finished OpenSSL context from being finalized twice; the flag is set
// only after the digest was written.
void Sha1::finalize() {
    if (finalized_) {
        return;
    }
    running_.finalize(digest_);
    finalized_ = true;
}

}  // namespace quorvel
