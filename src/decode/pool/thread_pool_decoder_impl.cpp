/*
 * Decodes samples in passes on the executor and hands frames over one at a time. queueSample,
 * flush and frameRead mark the decoder scheduled and post a pass only if none is outstanding, so
 * the driver serves one pass at a time without a lock of its own. A pass takes work under the
 * mutex, runs the driver with the mutex released, then locks again to store the frame and decide
 * whether another pass is due. clear and stop do not interrupt a driver call; they leave flags
 * that the pass checks under the mutex.
 */
#include "decode/pool/thread_pool_decoder_impl.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "decode/codecs/track_metadata.h"
#include "foundation/log/logger.h"
#include "foundation/reactor/pooled_task.h"

namespace quorvel {

namespace {

const Logger kLog("threadpooldec");

}  // namespace

// The clock comes from the member reactor_, since the parameter has been moved from by then; this
// relies on reactor_ being declared before clock_.
ThreadPoolDecoderImpl::ThreadPoolDecoderImpl(std::shared_ptr<Reactor> reactor, Executor& executor,
                                             std::shared_ptr<DecoderDriver> driver,
                                             mtype::MediaType mediaType, mtype::CodecType codecType)
    : reactor_(std::move(reactor)),
      executor_(executor),
      driver_(std::move(driver)),
      clock_(reactor_->timeProvider()),
      codecType_(codecType) {}

void ThreadPoolDecoderImpl::setTrackInfo(const TrackInfo& info) {
    // Kept aside until a sample is accepted, so the driver sees the change exactly between the old
    // samples and the new ones. A second call before that replaces the first.
    pendingTrackInfo_ = std::make_shared<const TrackInfo>(info);
}

bool ThreadPoolDecoderImpl::queueSample(MediaSamplePtr sample) {
    if (!sample) {
        throw std::invalid_argument("Null sample");
    }
    bool wasScheduled = false;
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= kMaxQueuedSamples) {
            logf(kLog, log::Debug, "%d Queue full, rejecting sample %s",
                 static_cast<const void*>(this), sample->info.time);
            // Remembered so that the pass that next frees a place posts unblockDecode. With two
            // samples waiting a third is refused; once a pass takes one of them, the sender is
            // told to offer again. The pending track info stays for that later attempt.
            senderRejected_ = true;
            return false;
        }
        // A new sample cancels a flush that has not finished, and the decoder no longer counts as
        // flushed.
        flushPending_ = false;
        flushed_.store(false, std::memory_order_release);
        // Setting the flag and reading its old value under one lock lets a single caller post the
        // pass, however calls and passes interleave.
        wasScheduled = std::exchange(scheduled_, true);
        logf(kLog, log::Debug, "%d Queueing sample %s", static_cast<const void*>(this),
             sample->info.time);
        queue_.push_back({std::move(pendingTrackInfo_), std::move(sample)});
        pendingTrackInfo_.reset();
    }
    if (!wasScheduled) {
        logf(kLog, log::Debug, "%d Scheduling queue processing", static_cast<const void*>(this));
        postPass();
    }
    return true;
}

void ThreadPoolDecoderImpl::flush() {
    bool wasScheduled = false;
    {
        std::lock_guard lock(mutex_);
        logf(kLog, log::Debug, "%d Flushing", static_cast<const void*>(this));
        // Samples already queued are still decoded first: takeWork makes a drain step only when
        // neither a retry nor a queued sample is left.
        flushPending_ = true;
        wasScheduled = std::exchange(scheduled_, true);
    }
    if (!wasScheduled) {
        postPass();
    }
}

MediaFramePtr ThreadPoolDecoderImpl::getFrame() {
    std::lock_guard lock(mutex_);
    return currentFrame_;
}

void ThreadPoolDecoderImpl::frameRead() {
    // Declared outside the locked block so that the frame's last reference, if this is it, is
    // released after the mutex.
    MediaFramePtr read;
    {
        std::lock_guard lock(mutex_);
        read = std::move(currentFrame_);
        currentFrame_.reset();
        // The outstanding pass will find the slot empty when it takes the mutex, so a second one
        // is not needed.
        if (scheduled_) {
            return;
        }
        scheduled_ = true;
    }
    logf(kLog, log::Debug, "%d Frame read, scheduling queue processing",
         static_cast<const void*>(this));
    postPass();
}

Duration ThreadPoolDecoderImpl::getDecodeTime() const {
    return Duration::microseconds(decodeMicros_.load(std::memory_order_relaxed));
}

void ThreadPoolDecoderImpl::clear() {
    std::lock_guard lock(mutex_);
    currentFrame_.reset();
    queue_.clear();
    retry_.reset();
    logf(kLog, log::Debug, "%d clear: Setting removePending", static_cast<const void*>(this));
    // A pass may be inside the driver with a sample from before the clear. This flag makes
    // finishPass discard its frame and not keep its sample; clearFrames_ has the next working pass
    // empty the driver, which must not be touched from this thread.
    removePending_ = true;
    clearFrames_ = true;
    // The wake-up below answers any refusal so far; a pass must not repeat it.
    senderRejected_ = false;
    notify(unblockTask_);
}

void ThreadPoolDecoderImpl::setFrameTransformer(
    const std::shared_ptr<FrameTransformer>& transformer) {
    std::lock_guard lock(mutex_);
    transformer_ = transformer;
}

void ThreadPoolDecoderImpl::stop(bool wait) {
    std::unique_lock lock(mutex_);
    stopRequested_ = true;
    if (!wait) {
        return;
    }
    // The flag stays set until the outstanding pass reaches checkStop, so a waiting caller blocks
    // for as long as the driver call in progress takes. With no pass outstanding it returns at
    // once.
    while (scheduled_) {
        logf(kLog, log::Debug, "stop: Waiting until decoder is idle...");
        idle_.wait(lock);
    }
    logf(kLog, log::Debug, "stop: Decoder is idle, returning");
}

bool ThreadPoolDecoderImpl::checkStop() {
    if (!stopRequested_) {
        return false;
    }
    logf(kLog, log::Debug, "%d checkStop: Stopping decoder", static_cast<const void*>(this));
    // Work offered after a stop still posts a pass, but that pass ends here too, before it reaches
    // the driver.
    scheduled_ = false;
    idle_.notify_all();
    return true;
}

void ThreadPoolDecoderImpl::bindTasks() {
    const std::weak_ptr<ThreadPoolDecoderImpl> weak = weak_from_this();
    passTask_ = PooledTask([weak] { processWorkQueue(weak); });
    frameDecodedTask_ = handlerTask(weak, &DecodeHandler::onFrameDecoded);
    unblockTask_ = handlerTask(weak, &DecodeHandler::unblockDecode);
    errorTask_ = handlerTask(weak, &DecodeHandler::onDecodeError);
}

std::function<void()> ThreadPoolDecoderImpl::handlerTask(
    const std::weak_ptr<ThreadPoolDecoderImpl>& weak, void (DecodeHandler::*callback)()) {
    return PooledTask([weak, callback] {
        const std::shared_ptr<ThreadPoolDecoderImpl> self = weak.lock();
        // The handler is looked up when the task runs, not when it is posted, which is why
        // clearing it silences notifications already on their way. No lock is needed as this runs
        // on the reactor thread, like the setter.
        if (self && self->handler_ != nullptr) {
            (self->handler_->*callback)();
        }
    });
}

void ThreadPoolDecoderImpl::postPass() {
    executor_.post(passTask_);
}

void ThreadPoolDecoderImpl::notify(const std::function<void()>& task) {
    reactor_->post(token_, task);
}

void ThreadPoolDecoderImpl::processWorkQueue(const std::weak_ptr<ThreadPoolDecoderImpl>& weak) {
    // The strong reference lasts for the whole pass. A pass that starts after the decoder is gone
    // finds nothing to lock and returns.
    if (const std::shared_ptr<ThreadPoolDecoderImpl> self = weak.lock()) {
        self->runPass();
    }
}

void ThreadPoolDecoderImpl::runPass() {
    Pass pass;
    if (!takeWork(pass)) {
        return;
    }
    MediaFramePtr frame = decodeStep(pass);
    finishPass(pass, std::move(frame));
}

bool ThreadPoolDecoderImpl::takeWork(Pass& pass) {
    bool unblockSender = false;
    {
        std::lock_guard lock(mutex_);
        if (checkStop()) {
            return false;
        }
        const bool nothingQueued = queue_.empty() && !retry_;
        if ((nothingQueued && !flushPending_) || currentFrame_) {
            // A waiting frame holds decoding back until frameRead.
            logf(kLog, log::Debug, "%d processWorkQueue: Nothing to do (%s, %s, %s, %s)",
                 static_cast<const void*>(this), int{nothingQueued}, int{flushPending_},
                 int{currentFrame_ != nullptr}, int{scheduled_});
            // No signal to idle_ is needed: checkStop has just found no stop request under this
            // same lock, so nobody can be waiting.
            scheduled_ = false;
            return false;
        }
        pass.clearFrames = std::exchange(clearFrames_, false);
        // The refused sample is older than anything queued and must go first to keep decoding
        // order. Taking it frees no place in the queue, so the sender is not woken.
        if (retry_) {
            pass.entry = std::move(retry_);
            // A moved-from optional still holds a value; without the reset the next pass would
            // take an empty entry for a retry.
            retry_.reset();
        } else if (!queue_.empty()) {
            pass.entry = std::move(queue_.front());
            queue_.pop_front();
            // Room again: the sender hears of it once per refusal.
            unblockSender = std::exchange(senderRejected_, false);
        }
        // clear emptied both the queue and the retry, so an entry found now was queued after it
        // and its frame is wanted again. A drain step leaves the flag set.
        if (pass.entry && removePending_) {
            logf(kLog, log::Debug, "%d processWorkQueue: clearing removePending",
                 static_cast<const void*>(this));
            removePending_ = false;
        }
        // Copied so that setFrameTransformer can replace it during the pass; the new one applies
        // from the next pass.
        pass.transformer = transformer_;
    }
    if (unblockSender) {
        logf(kLog, log::Debug, "%d processWorkQueue: Unblocking sender",
             static_cast<const void*>(this));
        notify(unblockTask_);
    }
    return true;
}

bool ThreadPoolDecoderImpl::applyTrackInfo(Pass& pass) {
    if (!pass.entry || !pass.entry->trackInfo) {
        return true;
    }
    // Applied once, also when the sample has to be offered again.
    const std::shared_ptr<const TrackInfo> info = std::move(pass.entry->trackInfo);
    pass.entry->trackInfo.reset();
    try {
        logf(kLog, log::Debug, "%d processWorkQueue: Setting track info",
             static_cast<const void*>(this));
        driver_->setTrackInfo(std::make_shared<const media::TrackMetadata>(*info));
        return true;
    } catch (const std::exception& e) {
        logf(kLog, log::Warning, "%d processWorkQueue: Decode/transform failed for sample %s: %s",
             static_cast<const void*>(this), pass.entry->sample->info.time, e.what());
        notify(errorTask_);
        // The sample is lost with its track info: consumed is still true, so finishPass does not
        // keep it for a retry.
        return false;
    }
}

MediaFramePtr ThreadPoolDecoderImpl::decodeStep(Pass& pass) {
    if (pass.clearFrames) {
        logf(kLog, log::Debug, "processWorkQueue: clearing decoder frames");
        driver_->clear();
    }
    if (!applyTrackInfo(pass)) {
        return nullptr;
    }
    MediaFramePtr frame;
    const SteadyTime start = clock_->steadyNow();
    try {
        if (pass.entry) {
            logf(kLog, log::Debug, "%d processWorkQueue: Decoding sample %s",
                 static_cast<const void*>(this), pass.entry->sample->info.time);
            // False means the driver did not take the sample. The read below may then draw a frame
            // out of it, and the sample is offered again in a later pass. If decode throws,
            // consumed stays true and the sample is not retried.
            pass.consumed = driver_->decode(pass.entry->sample);
        } else {
            driver_->flush();
        }
        bool more = true;
        frame = driver_->readFrame(more);
        if (frame && pass.transformer) {
            frame = pass.transformer->transform(frame);
        }
        // Covers decoding, reading and transforming together: a start at 5 ms and an end at 12 ms
        // store 7000. A step that throws leaves the previous value in place.
        decodeMicros_.store((clock_->steadyNow() - start).totalMicroseconds(),
                            std::memory_order_relaxed);
    } catch (const std::exception& e) {
        logf(kLog, log::Warning, "%d processWorkQueue: Decode/transform failed for sample %s: %s",
             static_cast<const void*>(this), pass.entry ? pass.entry->sample->info.time : Time(),
             e.what());
        notify(errorTask_);
    }
    return frame;
}

void ThreadPoolDecoderImpl::finishPass(Pass& pass, MediaFramePtr frame) {
    // Released after the mutex: a frame or sample going back to its owner.
    MediaFramePtr discarded;
    std::optional<QueueEntry> dropped;
    const bool drainStep = !pass.entry;
    bool frameDue = false;
    bool reschedule = false;
    {
        std::lock_guard lock(mutex_);
        if (checkStop()) {
            discarded = std::move(frame);
            return;
        }
        // A refusal with a frame is progress and resets the count. Without one the count goes 1, 2
        // and so on: up to 7 the sample is kept for another try, and the eighth refusal in a row
        // drops it. After a clear the sample is not kept at all.
        if (!pass.consumed && !removePending_) {
            if (frame) {
                fruitlessRefusals_ = 0;
            }
            if (frame || ++fruitlessRefusals_ < kMaxFruitlessRefusals) {
                retry_ = std::move(pass.entry);
            } else {
                fruitlessRefusals_ = 0;
                dropped = std::move(pass.entry);
            }
        } else {
            fruitlessRefusals_ = 0;
        }
        if (removePending_ && frame) {
            logf(kLog, log::Debug,
                 "%d processWorkQueue: Decode in progress after clear, discarding frame %s",
                 static_cast<const void*>(this), frame->getSampleInfo().time);
            discarded = std::move(frame);
        } else if (frame) {
            logf(kLog, log::Debug, "%d processWorkQueue: Got frame %s",
                 static_cast<const void*>(this), frame->getSampleInfo().time);
            currentFrame_ = std::move(frame);
            frameDue = true;
        } else if (drainStep && flushPending_) {
            // Only a drain step that yields nothing ends a flush: a sample that made
            // no picture yet says nothing about the pictures still inside.
            flushed_.store(true, std::memory_order_release);
            logf(kLog, log::Debug, "processWorkQueue: finished flushing");
            // The end of a flush is announced by the same callback as a frame; the handler tells
            // them apart because getFrame is empty and isFlushed is true.
            frameDue = true;
            flushPending_ = false;
        }
        // A waiting frame holds decoding back until frameRead, which schedules the
        // next pass; one posted now would find nothing to do.
        scheduled_ = !currentFrame_ && (!queue_.empty() || retry_ || flushPending_);
        reschedule = scheduled_;
    }
    if (dropped) {
        logf(kLog, log::Warning, "%d processWorkQueue: Sample %s refused %d times, dropping it",
             static_cast<const void*>(this), dropped->sample->info.time, kMaxFruitlessRefusals);
        notify(errorTask_);
    }
    if (reschedule) {
        logf(kLog, log::Debug, "%d processWorkQueue: Scheduling queue processing",
             static_cast<const void*>(this));
        // Posted after unlocking, with scheduled_ already true, so a queueSample or flush arriving
        // in between does not post a second pass.
        postPass();
    }
    if (frameDue) {
        notify(frameDecodedTask_);
    }
}

}  // namespace quorvel
