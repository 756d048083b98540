#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/circular_buffer.hpp>

#include "decode/codecs/track_info.h"
#include "decode/driver/decoder_driver.h"
#include "decode/pool/decode_handler.h"
#include "decode/pool/frame_transformer.h"
#include "foundation/base/async_handle.h"
#include "foundation/base/executor.h"
#include "foundation/base/time_provider.h"
#include "foundation/reactor/reactor.h"

namespace quorvel {

// The work behind a ThreadPoolDecoder: a two-sample input queue and a one-frame
// output slot under one mutex, worked off by passes on the executor. At most one
// pass is posted or running at a time; each takes one sample (or one drain step of
// a flush), runs the driver with the mutex released, yields at most one frame and
// posts its notifications to the reactor. A decoder with more work posts a new
// pass rather than looping, so decoders sharing the pool take turns.
//
// The public operations are the Decoder's and run on the reactor thread. Made with
// make_shared: a running pass holds a reference, so the implementation outlives
// its facade until the pass ends; notifications posted before then call nothing
// once the handler is cleared.
class ThreadPoolDecoderImpl : public std::enable_shared_from_this<ThreadPoolDecoderImpl> {
public:
    // Samples waiting to be decoded; the render controller's sink and the track
    // buffer hold the rest.
    static constexpr std::size_t kMaxQueuedSamples = 2;
    // A sample the driver refuses this many times in a row while yielding no frame
    // is dropped as undecodable, so that a driver that never takes it cannot keep a
    // pool thread spinning.
    static constexpr int kMaxFruitlessRefusals = 8;

    // The media type is the driver's business; the decoder keeps only the codec type.
    // `executor` is kept alive by the facade for the calls made through it, and by
    // its own destructor, which waits for running tasks, for the passes.
    ThreadPoolDecoderImpl(std::shared_ptr<Reactor> reactor, Executor& executor,
                          std::shared_ptr<DecoderDriver> driver, mtype::MediaType mediaType,
                          mtype::CodecType codecType);
    ThreadPoolDecoderImpl(const ThreadPoolDecoderImpl&) = delete;
    ThreadPoolDecoderImpl& operator=(const ThreadPoolDecoderImpl&) = delete;
    // Once, right after make_shared: builds the tasks that passes and notifications
    // post, each holding a weak pointer to this, so that posting one copies it
    // instead of building it anew.
    void bindTasks();

    void setDecodeHandler(DecodeHandler* handler) { handler_ = handler; }
    void clearDecodeHandler() { handler_ = nullptr; }
    mtype::CodecType getCodecType() const { return codecType_; }
    void setTrackInfo(const TrackInfo& info);
    bool queueSample(MediaSamplePtr sample);
    void flush();
    MediaFramePtr getFrame();
    void frameRead();
    Duration getDecodeTime() const;
    void clear();
    bool isFlushed() const { return flushed_.load(std::memory_order_acquire); }
    void setFrameTransformer(const std::shared_ptr<FrameTransformer>& transformer);
    void stop(bool wait);

private:
    struct QueueEntry {
        // A new description to apply before this sample, or null.
        std::shared_ptr<const TrackInfo> trackInfo;
        MediaSamplePtr sample;
    };
    // What one pass took out under the mutex and what became of it.
    struct Pass {
        // Empty for a drain step of a flush.
        std::optional<QueueEntry> entry;
        bool clearFrames = false;
        std::shared_ptr<FrameTransformer> transformer;
        // The driver took the entry's sample; false leaves it to be offered again.
        bool consumed = true;
    };

    static void processWorkQueue(const std::weak_ptr<ThreadPoolDecoderImpl>& weak);
    void runPass();
    bool takeWork(Pass& pass);
    MediaFramePtr decodeStep(Pass& pass);
    bool applyTrackInfo(Pass& pass);
    void finishPass(Pass& pass, MediaFramePtr frame);
    // Under the mutex: true when the decoder is stopped and the pass must end.
    bool checkStop();
    void postPass();
    void notify(const std::function<void()>& task);
    static std::function<void()> handlerTask(const std::weak_ptr<ThreadPoolDecoderImpl>& weak,
                                             void (DecodeHandler::*callback)());

    const std::shared_ptr<Reactor> reactor_;
    // Not owned: a pass holding the last reference would destroy the pool on one of
    // its own threads, which cannot join itself.
    Executor& executor_;
    const std::shared_ptr<DecoderDriver> driver_;  // passes only, one at a time
    const std::shared_ptr<TimeProvider> clock_;
    const mtype::CodecType codecType_;

    // Reactor thread only.
    DecodeHandler* handler_ = nullptr;
    std::shared_ptr<const TrackInfo> pendingTrackInfo_;

    std::mutex mutex_;
    std::condition_variable idle_;  // signalled by the stop check
    std::shared_ptr<FrameTransformer> transformer_;
    boost::circular_buffer<QueueEntry> queue_{kMaxQueuedSamples};  // oldest first
    // The sample the driver refused last; offered again before the queue.
    std::optional<QueueEntry> retry_;
    MediaFramePtr currentFrame_;  // the one decoded frame waiting to be read
    bool senderRejected_ = false;
    bool scheduled_ = false;  // a pass is posted or running
    bool stopRequested_ = false;
    bool removePending_ = false;
    bool clearFrames_ = false;
    bool flushPending_ = false;
    std::atomic<bool> flushed_{false};
    // Passes only.
    int fruitlessRefusals_ = 0;

    // Read-only once bound. Each is posted by copy, and each copy's body is a
    // recycled block (PooledTask), so a picture's passes and notifications take
    // nothing from the heap.
    std::function<void()> passTask_;
    std::function<void()> frameDecodedTask_;
    std::function<void()> unblockTask_;
    std::function<void()> errorTask_;

    std::atomic<int64_t> decodeMicros_{0};
    AsyncHandle token_;  // owner of every task posted to the reactor
};

}  // namespace quorvel
