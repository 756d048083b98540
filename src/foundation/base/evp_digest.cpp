/*
 * Wraps an OpenSSL digest context so that a failed libcrypto call becomes an exception and the
 * context is freed automatically.
 */
#include "foundation/base/evp_digest.h"

#include <stdexcept>

#include <openssl/evp.h>

namespace quorvel {
namespace {

EVP_MD_CTX* newContext() {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr) {
        throw std::runtime_error("Cannot allocate a digest context");
    }
    return context;
}

}  // namespace

void EvpDigest::FreeContext::operator()(EVP_MD_CTX* context) const {
    EVP_MD_CTX_free(context);
}

// The context already belongs to context_ when the body runs, so a throw here still frees it.
EvpDigest::EvpDigest(const EVP_MD* type) : context_(newContext()) {
    if (EVP_DigestInit_ex(context_.get(), type, nullptr) != 1) {
        throw std::runtime_error("Cannot start the digest");
    }
}

EvpDigest::EvpDigest(const EvpDigest& other) : context_(newContext()) {
    if (EVP_MD_CTX_copy_ex(context_.get(), other.context_.get()) != 1) {
        throw std::runtime_error("Cannot copy the digest");
    }
}

// The copy is built first and then moved in, so a failure while copying leaves this digest's
// running state unchanged. The std::move matters: without it the last assignment would call this
// operator again.
EvpDigest& EvpDigest::operator=(const EvpDigest& other) {
    if (this != &other) {
        EvpDigest copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void EvpDigest::update(const void* data, size_t size) {
    if (EVP_DigestUpdate(context_.get(), data, size) != 1) {
        throw std::runtime_error("Cannot add data to the digest");
    }
}

void EvpDigest::finalize(uint8_t* out) {
    if (EVP_DigestFinal_ex(context_.get(), out, nullptr) != 1) {
        throw std::runtime_error("Cannot finish the digest");
    }
}

}  // namespace quorvel
