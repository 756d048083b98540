/*
 * Copies the bytes in one pass, counting the zeros just kept so that an escaping 0x03 can be told
 * from a real one.
 */
#include "decode/h264/emulation_prevention.h"

namespace quorvel {

namespace {

constexpr uint8_t kEmulationPreventionByte = 0x03;

}  // namespace

std::vector<uint8_t> removeEmulationPrevention(const uint8_t* data, size_t size) {
    std::vector<uint8_t> payload;
    payload.reserve(size);
    int zeros = 0;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t byte = data[i];
        // At least two, since 00 00 00 03 also drops its 03.
        if (zeros >= 2 && byte == kEmulationPreventionByte) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        payload.push_back(byte);
    }
    return payload;
}

}  // namespace quorvel
