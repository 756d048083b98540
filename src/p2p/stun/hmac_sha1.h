#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorvel::stun {

constexpr size_t kHmacBlockSize = 64;

// HMAC-SHA1 (RFC 2104) of `data` under `key`, used as it is. Keys longer than one
// block are refused with std::logic_error "HMAC key too long" instead of being
// hashed down, since no ICE password of ours or a peer's may be that long.
std::array<uint8_t, 20> hmacSha1(const uint8_t* data, size_t dataSize, const uint8_t* key,
                                 size_t keySize);

}  // namespace quorvel::stun
