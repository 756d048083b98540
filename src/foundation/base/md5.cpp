/*
 * Feeds byte ranges to an OpenSSL MD5 digest and keeps the result, with a flag that separates the
 * open state from the finished one.
 */
#include "foundation/base/md5.h"

#include <ostream>
#include <stdexcept>

#include <openssl/evp.h>

#include "foundation/base/hex.h"

namespace quorvel {

Md5::Md5() : running_(EVP_md5()) {}

void Md5::checkOpen() const {
    if (finalized_) {
        throw std::logic_error("MD5 hash already finalized");
    }
}

void Md5::update(const char* begin, const char* end) {
    checkOpen();
    running_.update(begin, static_cast<size_t>(end - begin));
}

void Md5::update(const uint8_t* begin, const uint8_t* end) {
    checkOpen();
    running_.update(begin, static_cast<size_t>(end - begin));
}

// The flag is set last: if the digest fails and throws, the object still reports no digest.
void Md5::finalize() {
    checkOpen();
    running_.finalize(digest_);
    finalized_ = true;
}

std::ostream& operator<<(std::ostream& out, const Md5& md5) {
    if (!md5.finalized()) {
        return out << "(undefined)";
    }
    return out << toHex(md5.digestBegin(), md5.digestEnd());
}

}  // namespace quorvel
