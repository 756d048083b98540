#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "foundation/base/buffer_regions.h"

namespace quorvel {

// Writes bytes on through one or two regions of a device ring as if they were one
// buffer. Owns nothing; the regions must outlive it.
class RegionWriter {
public:
    explicit RegionWriter(std::span<const MutableBuffer> regions) : regions_(regions) {}

    // Throws std::out_of_range "copyToVector write out of range" past the last
    // region; the bytes that fitted stay written.
    void write(const uint8_t* bytes, size_t count);
    void writeZeros(size_t count);
    // One sample, low byte first.
    void writeSample(int16_t sample);

private:
    // The room at the cursor, moving to the next region when one is used up.
    MutableBuffer room();

    std::span<const MutableBuffer> regions_;
    size_t region_ = 0;
    size_t offset_ = 0;
};

}  // namespace quorvel
