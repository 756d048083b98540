#pragma once

#include "decode/codecs/video_codec_helper.h"

namespace quorvel::ffmpeg {

// Motion-JPEG: every sample is a whole picture that FFmpeg decodes as it stands.
class JpegCodecHelper final : public VideoCodecHelper {
public:
    std::shared_ptr<const media::TrackMetadata> makeMetadata(
        const AVCodecContext* context) override;
};

}  // namespace quorvel::ffmpeg
