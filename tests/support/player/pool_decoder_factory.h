/*
 * Makes the decoders for a player's tracks, handing the same reactor and executor to each so that
 * their work shares one set of threads.
 */
#pragma once

#include <memory>

#include "decode/driver/ffmpeg_decoder_driver.h"
#include "decode/pool/thread_pool_decoder.h"
#include "playback/control/decoder_factory.h"

namespace quorvel {

// Software FFmpeg decoders sharing one thread pool.
class PoolDecoderFactory final : public DecoderFactory {
public:
    PoolDecoderFactory(std::shared_ptr<Reactor> reactor, std::shared_ptr<Executor> executor)
        : reactor_(std::move(reactor)), executor_(std::move(executor)) {}

    std::shared_ptr<Decoder> createDecoder(mtype::MediaType mediaType,
                                           mtype::CodecType codecType) override {
        // Each call builds a new decoder with a driver of its own; the driver is told only the
        // media type, the decoder the codec type too.
        return std::make_shared<ThreadPoolDecoder>(
            reactor_, executor_, std::make_shared<ffmpeg::FfmpegDecoderDriver>(mediaType, nullptr),
            mediaType, codecType);
    }

private:
    const std::shared_ptr<Reactor> reactor_;
    const std::shared_ptr<Executor> executor_;
};

}  // namespace quorvel
