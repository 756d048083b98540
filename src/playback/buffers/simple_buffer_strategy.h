#pragma once

#include <cstdint>
#include <map>

#include "playback/buffers/buffer_strategy.h"

namespace quorvel {

// Queues a track's samples while it holds fewer than `limit`, and blocks its input
// otherwise. A track that is not registered, or not yet active, counts as empty.
// It never discards.
class SimpleBufferStrategy : public BufferStrategy {
public:
    // The samples per track a stream controller lets its track buffers hold.
    static constexpr uint64_t kStreamTrackLimit = 200;

    explicit SimpleBufferStrategy(uint64_t limit) : limit_(limit) {}

    void registerTrack(int32_t trackId, BufferInfo* info) override;
    void unregisterTrack(int32_t trackId) override;
    bufferaction::BufferAction decide(int32_t trackId, MediaSamplePtr sample) override;

private:
    uint64_t limit_;
    std::map<int32_t, BufferInfo*> tracks_;
};

}  // namespace quorvel
