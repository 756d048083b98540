/*
 * Copies bytes, zeros or samples into a list of memory regions, splitting each run where a region
 * ends. region_ and offset_ keep the place between calls, so successive writes join up.
 */
#include "present/audio/region_writer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace quorvel {

MutableBuffer RegionWriter::room() {
    // A loop, so that regions of size 0 are skipped as well.
    while (region_ < regions_.size() && offset_ == regions_[region_].size) {
        ++region_;
        offset_ = 0;
    }
    // The writers ask for room only while bytes remain, so filling the last region exactly does
    // not throw.
    if (region_ == regions_.size()) {
        throw std::out_of_range("copyToVector write out of range");
    }
    const MutableBuffer& region = regions_[region_];
    return {static_cast<uint8_t*>(region.data) + offset_, region.size - offset_};
}

void RegionWriter::write(const uint8_t* bytes, size_t count) {
    while (count > 0) {
        const MutableBuffer free = room();
        const size_t run = std::min(count, free.size);
        std::memcpy(free.data, bytes, run);
        bytes += run;
        count -= run;
        offset_ += run;
    }
}

void RegionWriter::writeZeros(size_t count) {
    while (count > 0) {
        const MutableBuffer free = room();
        const size_t run = std::min(count, free.size);
        std::memset(free.data, 0, run);
        count -= run;
        offset_ += run;
    }
}

void RegionWriter::writeSample(int16_t sample) {
    const auto bits = static_cast<uint16_t>(sample);
    // For -2 the bits are 0xFFFE, written as FE, FF.
    const uint8_t bytes[2] = {static_cast<uint8_t>(bits & 0xFF), static_cast<uint8_t>(bits >> 8)};
    write(bytes, 2);
}

}  // namespace quorvel
