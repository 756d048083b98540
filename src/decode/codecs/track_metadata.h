#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "decode/codecs/track_info.h"

namespace quorvel::media {

struct VideoInfo {
    uint32_t width = 0;
    uint32_t height = 0;
};

struct AudioInfo {
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    uint32_t bitsPerSample = 0;
};

// The decoder's view of a track: its description and, when known, its picture or
// audio properties. Held by shared pointer and never changed once shared, so any
// decoder thread may read it.
struct TrackMetadata : TrackInfo {
    TrackMetadata() { clockRate = 1; }
    // The description alone: no picture or audio properties, no parameter sets.
    explicit TrackMetadata(const TrackInfo& track) : TrackInfo(track) {}

    std::variant<std::monostate, VideoInfo, AudioInfo> info;
    bool hasParameterSets = false;
};

// The one process-wide "no metadata" value, made on first use from any thread.
const std::shared_ptr<const TrackMetadata>& emptyMetadata();

}  // namespace quorvel::media
