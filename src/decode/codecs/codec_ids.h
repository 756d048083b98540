#pragma once

#include <cstdint>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "decode/codecs/track_info.h"
#include "foundation/base/media_types.h"

namespace quorvel::ffmpeg {

// The FFmpeg decoder of a track: MJPEG, MPEG-4 and H.264 video; G.711 (mu-law
// here; the description form below also knows A-law), G.726, AAC and 16-bit
// little-endian linear PCM audio. AV_CODEC_ID_NONE for any other pair.
AVCodecID toAvCodecId(mtype::MediaType type, mtype::CodecType codec);

// A G.711 track names A-law by the profile 1 in its track header; any other
// profile is mu-law.
inline constexpr uint32_t kG711ALawProfile = 1;

// The decoder of a track description: as toAvCodecId of its media type and codec,
// but A-law for a G.711 track of kG711ALawProfile.
AVCodecID toAvCodecId(const TrackInfo& track);

// The reverse of toAvCodecId for its seven decoders; (0, 0) for any other.
std::pair<mtype::MediaType, mtype::CodecType> fromAvCodecId(AVCodecID id);

}  // namespace quorvel::ffmpeg
