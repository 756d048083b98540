#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <openssl/types.h>

namespace quorvel {

// One incremental OpenSSL message digest of a fixed type. Copies carry the running
// state. Throws std::runtime_error when libcrypto cannot set up or run the digest
// (out of memory, or the type is not available).
class EvpDigest {
public:
    explicit EvpDigest(const EVP_MD* type);
    EvpDigest(const EvpDigest& other);
    EvpDigest& operator=(const EvpDigest& other);
    EvpDigest(EvpDigest&&) noexcept = default;
    EvpDigest& operator=(EvpDigest&&) noexcept = default;
    ~EvpDigest() = default;

    void update(const void* data, size_t size);
    // Writes the digest (the type's size) into `out`; the digest takes no more input.
    void finalize(uint8_t* out);

private:
    struct FreeContext {
        void operator()(EVP_MD_CTX* context) const;
    };

    std::unique_ptr<EVP_MD_CTX, FreeContext> context_;
};

}  // namespace quorvel
