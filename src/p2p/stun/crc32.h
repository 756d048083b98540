#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel::stun {

// CRC-32 of IEEE 802.3 (reflected 0xEDB88320, initial 0xFFFFFFFF, final complement).
uint32_t crc32(const uint8_t* data, size_t size);

}  // namespace quorvel::stun
