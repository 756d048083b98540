#pragma once

#include <memory>

#include "decode/codecs/ffmpeg_codec_helper.h"
#include "foundation/base/media_types.h"

namespace quorvel::ffmpeg {

// The helper of a track: H.264 and MJPEG video, any audio codec. Null for any
// other video codec (an MPEG-4 track has no helper and so does not open) and for
// any other media type.
std::shared_ptr<FfmpegCodecHelper> createCodecHelper(mtype::MediaType type, mtype::CodecType codec);

}  // namespace quorvel::ffmpeg
