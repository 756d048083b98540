#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel {

// The payload of a NAL unit with its emulation-prevention bytes taken out: every
// 0x03 that follows two zero bytes is dropped, and the zero count starts again
// after it, so 00 00 03 00 00 03 yields 00 00 00 00.
std::vector<uint8_t> removeEmulationPrevention(const uint8_t* data, size_t size);

}  // namespace quorvel
