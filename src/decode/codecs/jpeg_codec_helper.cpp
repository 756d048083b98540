/*
 * Describes decoded Motion-JPEG as a track, taking bit rate and profile from the FFmpeg context
 * and leaving every field not set here at its default.
 */
#include "decode/codecs/jpeg_codec_helper.h"

namespace quorvel::ffmpeg {

namespace {

// RTP's 90 kHz video clock.
constexpr uint32_t kVideoClockRate = 90000;

}  // namespace

std::shared_ptr<const media::TrackMetadata> JpegCodecHelper::makeMetadata(
    const AVCodecContext* context) {
    auto metadata = std::make_shared<media::TrackMetadata>();
    metadata->mediaType = mtype::Video;
    metadata->codec = mtype::Mjpeg;
    metadata->clockRate = kVideoClockRate;
    metadata->bitRate = static_cast<uint32_t>(context->bit_rate);
    metadata->profile = static_cast<uint32_t>(context->profile);
    return metadata;
}

}  // namespace quorvel::ffmpeg
