/*
 * Copies a track's types, rates, auxiliary values, profile and configuration into the header
 * record for the wire, casting media type and codec to 32-bit numbers.
 */
#include "clients/backchannel/track_header_from_metadata.h"

namespace quorvel {

tkx::TrackHeader trackHeaderFrom(const TrackInfo& info) {
    tkx::TrackHeader header;
    header.mediaType = static_cast<uint32_t>(info.mediaType);
    header.codecType = static_cast<uint32_t>(info.codec);
    header.clockRate = info.clockRate;
    header.auxiliary64 = info.auxiliary64;
    header.auxiliary32 = info.auxiliary32;
    header.bitRate = info.bitRate;
    header.profile = info.profile;
    header.configuration = info.configuration;
    return header;
}

}  // namespace quorvel
