#pragma once

#include <cstdint>
#include <vector>

#include "foundation/base/media_types.h"
#include "ryx/objects/ryx_records.h"

namespace quorvel {

// A track's description as the stream side hands it to the decoder, copied by
// value.
struct TrackInfo {
    mtype::MediaType mediaType = mtype::Unknown;
    mtype::CodecType codec = static_cast<mtype::CodecType>(0);
    // Ticks per second of the track's clock (the unit of a sample's
    // mediaTimestamp); 0 when not given.
    uint32_t clockRate = 0;
    // Taken over from the track header; decoding does not read them.
    uint64_t auxiliary64 = 0;
    uint32_t auxiliary32 = 0;
    uint32_t bitRate = 0;  // bits per second
    uint32_t profile = 0;
    // H.264: parameter-set NAL units without start code; AAC: one blob, the
    // decoder configuration.
    std::vector<std::vector<uint8_t>> configuration;
};

// The description a track header carries.
TrackInfo toTrackInfo(const tkx::TrackHeader& header);

}  // namespace quorvel
