/*
 * Copies a track header field by field into the decoder's own description. Media and codec type
 * are cast without a check against the known enumerators.
 */
#include "decode/codecs/track_info.h"

namespace quorvel {

TrackInfo toTrackInfo(const tkx::TrackHeader& header) {
    TrackInfo info;
    info.mediaType = static_cast<mtype::MediaType>(header.mediaType);
    info.codec = static_cast<mtype::CodecType>(header.codecType);
    info.clockRate = header.clockRate;
    info.auxiliary64 = header.auxiliary64;
    info.auxiliary32 = header.auxiliary32;
    info.bitRate = header.bitRate;
    info.profile = header.profile;
    info.configuration = header.configuration;
    return info;
}

}  // namespace quorvel
