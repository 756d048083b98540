#pragma once

#include <cstdint>

#include "decode/codecs/ffmpeg_codec_helper.h"
#include "decode/codecs/picture_normaliser.h"

namespace quorvel::ffmpeg {

// The display crop of the stream, in pixels.
struct VideoCrop {
    uint64_t left = 0;
    uint64_t top = 0;
    uint64_t right = 0;
    uint64_t bottom = 0;
};

// What every video codec shares. Frames of software decoding come out of FFmpeg
// already cropped and leave as I420, the format every renderer draws, converted
// where the decoder gives another (see PictureNormaliser); only GPU
// surfaces, which keep their coded size, carry the stream's crop for the
// presenter to apply.
class VideoCodecHelper : public FfmpegCodecHelper {
public:
    void configureContext(const media::TrackMetadata& metadata, AVCodecContext* context) override;
    std::size_t writeParameterSets(const media::TrackMetadata& metadata, AVCodecContext* context,
                                   std::vector<uint8_t>& packet) override;
    bool needsReinit(const media::TrackMetadata& metadata, AVCodecContext* context) override;
    bool shouldSkip(const MediaSample& sample) override;
    MediaSamplePtr makeSample(const AVPacket* packet, SamplePool& pool) override;
    // Throws DecodeError for a software picture in a format that cannot be
    // converted; the caller keeps `frame` then.
    MediaFramePtr makeFrame(AVFrame* frame,
                            const std::shared_ptr<AccelerationContext>& accel) override;
    const uint8_t* packetPrefix() const override { return nullptr; }
    std::size_t packetPrefixSize() const override { return 0; }

    const VideoCrop& crop() const { return crop_; }

protected:
    void setCrop(const VideoCrop& crop) { crop_ = crop; }

private:
    VideoCrop crop_;
    PictureNormaliser normaliser_;
};

}  // namespace quorvel::ffmpeg
