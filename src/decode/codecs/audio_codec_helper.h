#pragma once

#include <cstdint>
#include <vector>

#include "decode/codecs/ffmpeg_codec_helper.h"

namespace quorvel::ffmpeg {

// Every audio codec: G.711 and linear PCM at the rate and channels their track
// describes (see pcmLayout), G.726 at 8 kHz mono with its code size, AAC with its
// decoder configuration as the context's extradata.
class AudioCodecHelper final : public FfmpegCodecHelper {
public:
    // G.726 code sizes FFmpeg decodes, in bits per sample; 4 (32 kbit/s) is the
    // one cameras send when the description names no rate.
    static constexpr int kMinG726Bits = 2;
    static constexpr int kMaxG726Bits = 5;
    static constexpr int kDefaultG726Bits = 4;
    static constexpr int kNarrowbandRate = 8000;
    // What a track description may say of raw audio before it is taken for
    // nonsense and the narrowband default stands.
    static constexpr uint32_t kMinSampleRate = 4000;
    static constexpr uint32_t kMaxSampleRate = 192000;
    static constexpr uint32_t kMaxChannels = 8;

    explicit AudioCodecHelper(mtype::CodecType codec) : codec_(codec) {}

    void configureContext(const media::TrackMetadata& metadata, AVCodecContext* context) override;
    std::size_t writeParameterSets(const media::TrackMetadata&, AVCodecContext*,
                                   std::vector<uint8_t>&) override {
        return 0;
    }
    // True when the description's configuration differs from the context's, or it
    // names the other G.711 law.
    bool needsReinit(const media::TrackMetadata& metadata, AVCodecContext* context) override;
    bool shouldSkip(const MediaSample&) override { return false; }
    MediaSamplePtr makeSample(const AVPacket* packet, SamplePool& pool) override;
    MediaFramePtr makeFrame(AVFrame* frame,
                            const std::shared_ptr<AccelerationContext>& accel) override;
    std::shared_ptr<const media::TrackMetadata> makeMetadata(
        const AVCodecContext* context) override;
    const uint8_t* packetPrefix() const override { return nullptr; }
    std::size_t packetPrefixSize() const override { return 0; }

    mtype::CodecType codec() const { return codec_; }

private:
    mtype::CodecType codec_;
    std::vector<uint8_t> configuration_;
};

// How raw G.711 or linear PCM samples are laid out.
struct PcmLayout {
    uint32_t sampleRate = AudioCodecHelper::kNarrowbandRate;
    uint32_t channels = 1;
};

// The layout of a G.711 or linear-PCM track as its description gives it: the
// sample rate from its audio information, else from its clock rate (a raw audio
// track's clock ticks once a sample); the channels from its audio information,
// else from its bit rate over the sample rate times the codec's bits per sample.
// 8 kHz and mono where it says nothing usable (a clock rate of 0, or the 1 of a
// default-made description).
PcmLayout pcmLayout(const media::TrackMetadata& metadata, mtype::CodecType codec);

// The G.726 code size of a track: its bit rate over the 8 kHz sample rate when
// that is a size FFmpeg decodes, else the bits per sample of its audio
// information when that is one, else the default.
int g726BitsPerSample(const media::TrackMetadata& metadata);

}  // namespace quorvel::ffmpeg
