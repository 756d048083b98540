/*
 * Decides by media type first: video must be exactly MJPEG or H.264, while an audio codec is
 * passed on to AudioCodecHelper without a check. Callers have to test the result for null before
 * they use it.
 */
#include "decode/codecs/codec_helper_factory.h"

#include "decode/codecs/audio_codec_helper.h"
#include "decode/codecs/h264_codec_helper.h"
#include "decode/codecs/jpeg_codec_helper.h"

namespace quorvel::ffmpeg {

std::shared_ptr<FfmpegCodecHelper> createCodecHelper(mtype::MediaType type,
                                                     mtype::CodecType codec) {
    if (type == mtype::Video && codec == mtype::Mjpeg) {
        return std::make_shared<JpegCodecHelper>();
    }
    if (type == mtype::Video && codec == mtype::H264) {
        return std::make_shared<H264CodecHelper>();
    }
    if (type == mtype::Audio) {
        return std::make_shared<AudioCodecHelper>(codec);
    }
    return nullptr;
}

}  // namespace quorvel::ffmpeg
