/*
 * Builds audio frames for tests out of plain sample vectors. The public functions copy the samples
 * into a heap-allocated Planes and pass it to build(), which describes each plane to the frame
 * builder and attaches the Planes to the frame as custom data. From then on the frame owns its
 * samples, and OwningDeleter frees both together.
 */
#include "present/audio/testing/audio_frames.h"

#include <algorithm>
#include <array>

#include "decode/frames/frame_format.h"

namespace quorvel::testing {
namespace {

// The frame's buffers point into these vectors, so they must not be resized once build() has run.
struct Planes {
    std::array<std::vector<uint8_t>, MediaFrame::kMaxBuffers> bytes;
};

// Frees the frame's planes (its custom data) with the frame.
class OwningDeleter final : public FrameDeleter {
public:
    static OwningDeleter& instance() {
        static OwningDeleter deleter;
        return deleter;
    }
    void deleteFrame(MediaFrame* frame) override {
        // getCustomData() has lost the type, so this cast must match what build() attached.
        delete static_cast<Planes*>(frame->getCustomData());
        delete frame;
    }
};

MediaFramePtr build(uint32_t format, const Time& time, uint32_t sampleRate, uint32_t channels,
                    Planes* planes, size_t planeCount, uint64_t recordedBytes, bool catchUp) {
    MediaFrame::Builder builder(mtype::Audio, format, &OwningDeleter::instance());
    builder.sampleRate(sampleRate).channels(channels);
    for (size_t i = 0; i < planeCount; ++i) {
        auto& bytes = planes->bytes[i];
        // The recorded size is capped at the plane's real size, which matters when one channel's
        // vector is shorter than the first.
        const MediaDataBuffer plane(bytes.data(), bytes.size(), 0, 0,
                                    std::min<uint64_t>(recordedBytes, bytes.size()));
        builder.buffers(&plane, 1);
    }
    MediaFrame* frame = builder.buildNew();
    SampleInfo info;
    info.time = time;
    info.catchUp = catchUp;
    frame->setSampleInfo(info);
    // Hands the planes over; without it the deleter could not find them.
    frame->setCustomData(planes, MediaFrame::CustomDataHint::None);
    return MediaFramePtr(frame);
}

}  // namespace

MediaFramePtr s16Frame(const Time& time, uint32_t sampleRate, uint32_t channels,
                       const std::vector<int16_t>& samples, bool catchUp) {
    auto* planes = new Planes;
    planes->bytes[0].assign(reinterpret_cast<const uint8_t*>(samples.data()),
                            reinterpret_cast<const uint8_t*>(samples.data() + samples.size()));
    // Two bytes for each sample of one channel: 960 stereo values are 480 per channel, so 960 is
    // recorded for a plane of 1920 bytes. `channels` must not be 0.
    const uint64_t perChannel = samples.size() / channels * 2;
    // An empty vector gives a frame without planes.
    return build(frameformat::S16, time, sampleRate, channels, planes, samples.empty() ? 0 : 1,
                 perChannel, catchUp);
}

MediaFramePtr floatFrame(const Time& time, uint32_t sampleRate,
                         const std::vector<std::vector<float>>& channelPlanes) {
    auto* planes = new Planes;
    // There is one plane slot per channel, so the channel count must not exceed
    // MediaFrame::kMaxBuffers.
    for (size_t c = 0; c < channelPlanes.size(); ++c) {
        const auto* first = reinterpret_cast<const uint8_t*>(channelPlanes[c].data());
        planes->bytes[c].assign(first, first + channelPlanes[c].size() * sizeof(float));
    }
    return build(frameformat::FloatPlanar, time, sampleRate,
                 static_cast<uint32_t>(channelPlanes.size()), planes, channelPlanes.size(),
                 channelPlanes.empty() ? 0 : channelPlanes[0].size() * sizeof(float), false);
}

MediaFramePtr rampFrame(const Time& time, uint32_t sampleRate, uint32_t count, uint32_t first,
                        bool catchUp) {
    std::vector<int16_t> samples(count);
    for (uint32_t i = 0; i < count; ++i) {
        // The modulo keeps values within int16_t's positive range: 32767 is followed by 0.
        samples[i] = static_cast<int16_t>((first + i) % 32768);
    }
    return s16Frame(time, sampleRate, 1, samples, catchUp);
}

}  // namespace quorvel::testing
