#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "playback/control/decoder_factory.h"

namespace quorvel {

class Executor;
class Reactor;

namespace ffmpeg {
class AccelerationContext;
class FfmpegDecoderDriver;
}  // namespace ffmpeg

// The decoders of one context: video on the GPU while GPU decoding is on and fewer
// than the maximum GPU decoders live, in software otherwise; audio in software.
// Every decoder runs on one thread pool shared by the whole context.
//
// createDecoder runs on the reactor thread under the reactor lock. The settings
// may be written from any thread; each is read once per video decoder made, so a
// change applies to the next one.
class TarvoDecoderFactory : public DecoderFactory {
public:
    // Makes the GPU acceleration for a Direct3D adapter number, or throws.
    using AccelerationMaker =
        std::function<std::shared_ptr<ffmpeg::AccelerationContext>(uint32_t adapter)>;

    static constexpr int kDefaultMaxGpuDecoders = 8;

    // GPU decoders on DXVA2.
    explicit TarvoDecoderFactory(std::shared_ptr<Reactor> reactor);
    TarvoDecoderFactory(std::shared_ptr<Reactor> reactor, AccelerationMaker makeAcceleration);
    ~TarvoDecoderFactory() override;

    // Throws std::logic_error "No decoder support for media type" for anything
    // but video and audio. A GPU path that fails is logged and the track decodes
    // in software.
    std::shared_ptr<Decoder> createDecoder(mtype::MediaType mediaType,
                                           mtype::CodecType codecType) override;

    bool getGpuEnabled() const { return gpuEnabled_.load(std::memory_order_relaxed); }
    void setGpuEnabled(bool enabled) { gpuEnabled_.store(enabled, std::memory_order_relaxed); }
    // A negative maximum, compared as an unsigned count, sets no limit.
    int getMaxGpuDecoders() const { return static_cast<int>(maxGpuDecoders_.load()); }
    void setMaxGpuDecoders(int maximum) { maxGpuDecoders_.store(maximum); }
    int getGpuAdapterId() const { return static_cast<int>(gpuAdapterId_.load()); }
    void setGpuAdapterId(int adapter) { gpuAdapterId_.store(static_cast<uint32_t>(adapter)); }

private:
    std::shared_ptr<ffmpeg::FfmpegDecoderDriver> makeVideoDriver();
    std::shared_ptr<ffmpeg::FfmpegDecoderDriver> makeGpuDriver();
    const std::shared_ptr<Executor>& executor();

    std::shared_ptr<Reactor> reactor_;
    AccelerationMaker makeAcceleration_;
    std::shared_ptr<Executor> executor_;
    std::atomic<bool> gpuEnabled_{true};
    std::vector<std::weak_ptr<ffmpeg::FfmpegDecoderDriver>> liveGpuDrivers_;
    std::atomic<int64_t> maxGpuDecoders_{kDefaultMaxGpuDecoders};
    std::atomic<uint32_t> gpuAdapterId_{0};
};

}  // namespace quorvel
