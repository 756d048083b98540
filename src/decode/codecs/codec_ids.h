#pragma once

#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "foundation/base/media_types.h"

namespace quorvel::ffmpeg {

// The FFmpeg decoder of a track: MJPEG, MPEG-4 and H.264 video; G.711 (mu-law),
// G.726, AAC and 16-bit little-endian linear PCM audio. AV_CODEC_ID_NONE for any
// other pair.
AVCodecID toAvCodecId(mtype::MediaType type, mtype::CodecType codec);

// The reverse of toAvCodecId for its seven decoders; (0, 0) for any other.
std::pair<mtype::MediaType, mtype::CodecType> fromAvCodecId(AVCodecID id);

}  // namespace quorvel::ffmpeg
