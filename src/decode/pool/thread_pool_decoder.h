#pragma once

#include <memory>

#include "decode/driver/decoder_driver.h"
#include "decode/pool/decoder.h"
#include "decode/pool/thread_pool_decoder_impl.h"
#include "foundation/base/executor.h"
#include "foundation/reactor/reactor.h"

namespace quorvel {

// A Decoder that runs its driver on a shared thread pool, so that no codec call is
// made on the reactor thread, and posts its results back to the reactor. Every
// operation forwards to the implementation, which a pass still running keeps
// alive after the facade is gone. The facade holds the pool; the pool's
// destruction must wait for its running tasks (ThreadPoolExecutor's does), so that
// its last owner may let go while a pass of a destroyed decoder still runs.
class ThreadPoolDecoder : public Decoder {
public:
    ThreadPoolDecoder(std::shared_ptr<Reactor> reactor, std::shared_ptr<Executor> executor,
                      std::shared_ptr<DecoderDriver> driver, mtype::MediaType mediaType,
                      mtype::CodecType codecType);
    // Clears the handler first: notifications already posted call nothing.
    ~ThreadPoolDecoder() override;
    ThreadPoolDecoder(const ThreadPoolDecoder&) = delete;
    ThreadPoolDecoder& operator=(const ThreadPoolDecoder&) = delete;

    void setDecodeHandler(DecodeHandler* handler) override;
    void clearDecodeHandler() override;
    mtype::CodecType getCodecType() override;
    void setTrackInfo(const TrackInfo& info) override;
    bool queueSample(MediaSamplePtr sample) override;
    void flush() override;
    MediaFramePtr getFrame() override;
    void frameRead() override;
    Duration getDecodeTime() override;
    void clear() override;
    bool isFlushed() override;
    void setFrameTransformer(const std::shared_ptr<FrameTransformer>& transformer) override;
    void stop(bool wait) override;

private:
    std::shared_ptr<Executor> executor_;
    std::shared_ptr<ThreadPoolDecoderImpl> impl_;
};

}  // namespace quorvel
