#pragma once

#include <cstdint>

#include "foundation/buffers/media_sample.h"
#include "playback/buffers/buffer_action.h"
#include "playback/buffers/buffer_info.h"

namespace quorvel {

// Decides, for every incoming sample of the tracks of one stream, whether it is
// queued, blocks its track's input until the queue has drained, or is dropped.
// Reactor thread only.
class BufferStrategy {
public:
    virtual ~BufferStrategy() = default;
    // Enters the track, or replaces the pointer of an id already entered. `info`
    // is not owned and must stay valid until the track is unregistered or the
    // strategy is destroyed.
    virtual void registerTrack(int32_t trackId, BufferInfo* info) = 0;
    virtual void unregisterTrack(int32_t trackId) = 0;
    // The strategy lets go of `sample` before it returns.
    virtual bufferaction::BufferAction decide(int32_t trackId, MediaSamplePtr sample) = 0;
};

}  // namespace quorvel
