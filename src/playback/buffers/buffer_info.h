#pragma once

#include <cstdint>

namespace quorvel {

// What a buffer strategy reads from a track.
class BufferInfo {
public:
    virtual ~BufferInfo() = default;
    // How much the track holds (a track buffer: the media elements in its queue).
    virtual uint64_t getBufferedAmount() = 0;
    // Whether the track has started receiving samples.
    virtual bool isActive() = 0;
};

}  // namespace quorvel
