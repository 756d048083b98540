#pragma once

#include <cstdint>
#include <optional>

#include "decode/codecs/track_info.h"
#include "decode/codecs/track_metadata.h"

namespace quorvel {

// One track's description as the stream side hands it down the pipeline. Made
// once, shared by pointer and never changed afterwards. The decoder side builds
// its own media::TrackMetadata from trackInfo when it needs one.
struct TrackMetadata {
    // The device's number of the track, the one its samples carry.
    int32_t trackId = 0;
    TrackInfo trackInfo;
    std::optional<media::VideoInfo> videoInfo;
    std::optional<media::AudioInfo> audioInfo;
};

}  // namespace quorvel
