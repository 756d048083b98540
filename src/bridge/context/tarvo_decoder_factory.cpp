/*
 * Picks a driver for each new decoder and wraps it in a ThreadPoolDecoder on one shared executor.
 * Video tries the GPU first and falls back to software, while audio goes straight to software. The
 * list of live GPU drivers and the executor have no lock of their own and rely on createDecoder
 * running under the reactor lock; the settings are atomics.
 */
#include "bridge/context/tarvo_decoder_factory.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "decode/accel/dxva2_acceleration_context.h"
#include "decode/driver/ffmpeg_decoder_driver.h"
#include "decode/pool/thread_pool_decoder.h"
#include "foundation/log/logger.h"
#include "foundation/reactor/thread_pool_executor.h"

namespace quorvel {
namespace {

const Logger logger("tarvodecoderfactory");

}  // namespace

TarvoDecoderFactory::TarvoDecoderFactory(std::shared_ptr<Reactor> reactor)
    : TarvoDecoderFactory(std::move(reactor), [](uint32_t adapter) {
          return std::make_shared<ffmpeg::Dxva2AccelerationContext>(adapter);
      }) {}

TarvoDecoderFactory::TarvoDecoderFactory(std::shared_ptr<Reactor> reactor,
                                         AccelerationMaker makeAcceleration)
    : reactor_(std::move(reactor)), makeAcceleration_(std::move(makeAcceleration)) {}

TarvoDecoderFactory::~TarvoDecoderFactory() = default;

std::shared_ptr<Decoder> TarvoDecoderFactory::createDecoder(mtype::MediaType mediaType,
                                                            mtype::CodecType codecType) {
    std::shared_ptr<ffmpeg::FfmpegDecoderDriver> driver;
    if (mediaType == mtype::Video) {
        driver = makeVideoDriver();
    } else if (mediaType == mtype::Audio) {
        driver = std::make_shared<ffmpeg::FfmpegDecoderDriver>(mtype::Audio, nullptr);
    } else {
        throw std::logic_error("No decoder support for media type");
    }
    return std::make_shared<ThreadPoolDecoder>(reactor_, executor(), driver, mediaType, codecType);
}

std::shared_ptr<ffmpeg::FfmpegDecoderDriver> TarvoDecoderFactory::makeVideoDriver() {
    // Expired entries go first so that the size counts living drivers. With a maximum of 8 and 8
    // entries, 2 of them expired, 6 remain and the GPU is still allowed.
    std::erase_if(liveGpuDrivers_, [](const auto& driver) { return driver.expired(); });
    // The cast turns -1 into the largest 64-bit value, which the size stays below; 0 rules the GPU
    // out, since 0 < 0 is false.
    const auto maximum = static_cast<uint64_t>(maxGpuDecoders_.load());
    if (getGpuEnabled() && liveGpuDrivers_.size() < maximum) {
        if (auto driver = makeGpuDriver()) {
            return driver;
        }
    }
    // Reached when the GPU is off, the maximum is met or makeGpuDriver returned null; the null
    // acceleration means software decoding.
    return std::make_shared<ffmpeg::FfmpegDecoderDriver>(mtype::Video, nullptr);
}

std::shared_ptr<ffmpeg::FfmpegDecoderDriver> TarvoDecoderFactory::makeGpuDriver() {
    try {
        auto acceleration = makeAcceleration_(gpuAdapterId_.load());
        auto driver = std::make_shared<ffmpeg::FfmpegDecoderDriver>(mtype::Video, acceleration);
        // Recorded once the driver exists, so a maker that throws uses up no place in the count.
        // The entry is weak and expires with the driver.
        liveGpuDrivers_.push_back(driver);
        logf(logger, log::Info, "Active GPU decoders: %d",
             static_cast<int>(liveGpuDrivers_.size()));
        return driver;
    } catch (const std::exception& e) {
        logf(logger, log::Error, "Failed to create GPU decoder: %s", e.what());
        return nullptr;
    }
}

const std::shared_ptr<Executor>& TarvoDecoderFactory::executor() {
    // Made for the first decoder, so a context that never decodes has no thread pool.
    if (!executor_) {
        executor_ = std::make_shared<ThreadPoolExecutor>(0);
    }
    return executor_;
}

}  // namespace quorvel
