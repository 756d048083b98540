/*
 * Draws all its numbers from OpenSSL's generator through fill, so a failure there reaches callers
 * of next32 and next64 as an exception.
 */
#include "foundation/base/pseudo_random_source.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include <openssl/rand.h>

namespace quorvel {

PseudoRandomSource::PseudoRandomSource(TimeProvider&) {}

PseudoRandomSource::PseudoRandomSource() = default;

uint32_t PseudoRandomSource::next32() {
    uint8_t bytes[4];
    fill(bytes, sizeof bytes);
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

uint64_t PseudoRandomSource::next64() {
    // Drawn in its own statement because the operands of | have no fixed evaluation order, and the
    // first draw must be the high half.
    const uint64_t high = next32();
    return high << 32 | next32();
}

void PseudoRandomSource::fill(uint8_t* buffer, uint64_t count) {
    while (count > 0) {
        // RAND_bytes takes an int length, so larger requests are split.
        const int chunk = static_cast<int>(std::min<uint64_t>(count, INT_MAX));
        if (RAND_bytes(buffer, chunk) != 1) {
            throw std::runtime_error("Secure random generator failed");
        }
        buffer += chunk;
        count -= static_cast<uint64_t>(chunk);
    }
}

}  // namespace quorvel
