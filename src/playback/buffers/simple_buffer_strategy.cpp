/*
 * The answer for a sample rests on one comparison, the track's held count against the limit, so
 * the sample itself is never read.
 */
#include "playback/buffers/simple_buffer_strategy.h"

namespace quorvel {

void SimpleBufferStrategy::registerTrack(int32_t trackId, BufferInfo* info) {
    tracks_[trackId] = info;
}

void SimpleBufferStrategy::unregisterTrack(int32_t trackId) {
    tracks_.erase(trackId);
}

bufferaction::BufferAction SimpleBufferStrategy::decide(int32_t trackId, MediaSamplePtr sample) {
    uint64_t amount = 0;
    const auto track = tracks_.find(trackId);
    if (track != tracks_.end() && track->second != nullptr && track->second->isActive()) {
        amount = track->second->getBufferedAmount();
    }
    sample.reset();
    // With limit 200, 199 held gives Queue and 200 gives Block.
    return amount < limit_ ? bufferaction::Queue : bufferaction::Block;
}

}  // namespace quorvel
