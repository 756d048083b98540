#pragma once

#include "decode/codecs/video_codec_helper.h"

namespace quorvel::ffmpeg {

// H.264 as devices send it: one NAL unit per sample without start code, the
// parameter sets in the track description. The first packet after an opening
// carries those parameter sets, every sample gets a start code in front, and the
// crop of the sequence parameter set goes onto GPU surfaces.
class H264CodecHelper final : public VideoCodecHelper {
public:
    std::size_t writeParameterSets(const media::TrackMetadata& metadata, AVCodecContext* context,
                                   std::vector<uint8_t>& packet) override;
    // Empty samples and NAL units that carry no picture (SEI, delimiters, end of
    // sequence or stream, filler, unspecified).
    bool shouldSkip(const MediaSample& sample) override;
    // From the first coded slice on, without its start code.
    MediaSamplePtr makeSample(const AVPacket* packet, SamplePool& pool) override;
    std::shared_ptr<const media::TrackMetadata> makeMetadata(
        const AVCodecContext* context) override;
    const uint8_t* packetPrefix() const override;
    std::size_t packetPrefixSize() const override;

private:
    void takeCrop(const std::vector<uint8_t>& sequenceParameterSet);
};

}  // namespace quorvel::ffmpeg
