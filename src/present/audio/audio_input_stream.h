#pragma once

#include <cstdint>
#include <span>

#include "foundation/base/buffer_regions.h"

namespace quorvel {

// Where an audio output device pulls its samples from (the audio renderer). Called
// on the reactor thread by the device it is registered with.
class AudioInputStream {
public:
    virtual ~AudioInputStream() = default;
    // Writes into `regions` (one or two writable ranges of the device's ring, used in
    // order as one buffer) at least `minBytes` bytes, from the start of the first
    // range on, and answers how many it wrote. `position` is the device position, in
    // sample frames, at which the first byte will be played. The regions are only
    // valid during the call.
    virtual size_t read(std::span<const MutableBuffer> regions, size_t minBytes,
                        uint64_t position) = 0;
    // The device stopped by itself (its fill loop failed or ran dry): it plays
    // nothing until it is started again.
    virtual void onOutputStopped() = 0;
};

}  // namespace quorvel
