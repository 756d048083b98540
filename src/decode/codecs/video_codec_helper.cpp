/*
 * Supplies the defaults a video codec gets unless it overrides them: no context setup, no
 * parameter sets, no reinitialisation, no skipped samples. Packets going in are copied into pooled
 * samples. Pictures coming out take one of two paths in makeFrame, normalised in system memory or
 * wrapped as a GPU surface that carries the stored crop.
 */
#include "decode/codecs/video_codec_helper.h"

#include "decode/codecs/frame_wrapping.h"
#include "decode/frames/copy_to_vector.h"
#include "decode/frames/frame_format.h"

namespace quorvel::ffmpeg {

MediaSamplePtr copyPacketToSample(const uint8_t* data, std::size_t size, SamplePool& pool) {
    // An empty packet yields a null sample before the pool is asked for one.
    if (size == 0) {
        return nullptr;
    }
    MediaSamplePtr sample = pool.allocateSample(0, size);
    copyToVector(data, data + size, VectoredIterator::begin(*sample->data.get()));
    return sample;
}

void VideoCodecHelper::configureContext(const media::TrackMetadata&, AVCodecContext*) {}

std::size_t VideoCodecHelper::writeParameterSets(const media::TrackMetadata&, AVCodecContext*,
                                                 std::vector<uint8_t>&) {
    return 0;
}

bool VideoCodecHelper::needsReinit(const media::TrackMetadata&, AVCodecContext*) {
    return false;
}

bool VideoCodecHelper::shouldSkip(const MediaSample&) {
    return false;
}

MediaSamplePtr VideoCodecHelper::makeSample(const AVPacket* packet, SamplePool& pool) {
    return copyPacketToSample(packet->data, static_cast<std::size_t>(packet->size), pool);
}

MediaFramePtr VideoCodecHelper::makeFrame(AVFrame* frame,
                                          const std::shared_ptr<AccelerationContext>& accel) {
    if (!accel || accel->getPixelFormat() != frame->format) {
        // In memory, also when FFmpeg fell back to software inside an accelerated
        // context: already cropped, and brought to a format the renderers draw.
        return normaliser_.normalise(frame);
    }
    MediaFramePtr wrapped =
        wrapVideoFrame(frame, toFrameFormat(static_cast<AVPixelFormat>(frame->format)), accel);
    if (wrapped) {
        // Set after the wrap succeeded; a failed wrap returns null with no crop applied.
        wrapped->setCrop(crop_.top, crop_.bottom, crop_.left, crop_.right);
    }
    return wrapped;
}

}  // namespace quorvel::ffmpeg
