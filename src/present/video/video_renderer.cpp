/*
 * Queues frames and status entries offered to render and gives out at most one frame per pull
 * through getFrame. A pull picks a candidate, erases what stands before it, and then presents it
 * as the current frame or applies it as a no-frame status. Both outcomes post a report to the
 * reactor, and that report also lifts an earlier refusal through unblockSource. The queue, the
 * current frame and the marks share one mutex that is not recursive, so the display and the
 * handler are called without it.
 */
#include "present/video/video_renderer.h"

#include <utility>

#include "foundation/base/time_provider.h"
#include "foundation/log/logger.h"
#include "foundation/reactor/reactor.h"
#include "playback/clock/render_clock.h"
#include "playback/render/render_handler.h"
#include "present/video/video_display.h"

namespace quorvel {
namespace {

const Logger kLog("videorender");
const Logger kTiming("frametiming");

Time timestampOf(const MediaFrame& frame) {
    return frame.getSampleInfo().time;
}

// Time left until the frame is due; negative once it is late.
int64_t headroomMs(const Time& due, const Time& now) {
    return (due - now).totalMilliseconds();
}

// A frame entry by its timestamp, a status entry by its status name.
std::string diagnosticsText(const RenderElement& entry) {
    if (entry.frame) {
        return timestampOf(*entry.frame).toString(timefmt::Microseconds);
    }
    return toText(entry.status);
}

}  // namespace

VideoRenderer::VideoRenderer(std::shared_ptr<Reactor> reactor, std::weak_ptr<VideoDisplay> display)
    : reactor_(std::move(reactor)), display_(std::move(display)) {
    // Registration comes in the constructor's body, when all members are initialised, because the
    // display's thread may pull at once.
    if (auto shown = display_.lock()) {
        shown->setFrameSource(this);
    }
}

VideoRenderer::~VideoRenderer() {
    // The body runs before the members are destroyed, so a pull that detaching has to wait for
    // still finds the queue and the mutex.
    if (auto shown = display_.lock()) {
        shown->setFrameSource(nullptr);
    }
}

void VideoRenderer::setMaxRenderDelay(Duration delay) {
    // Kept as a count of microseconds so that it fits an atomic. Relaxed order is enough because
    // no other data is published with it.
    maxRenderDelay_.store(delay.totalMicroseconds(), std::memory_order_relaxed);
}

Duration VideoRenderer::getRenderLatency() {
    return Duration(maxRenderDelay_.load(std::memory_order_relaxed)) + kRenderHeadroom;
}

// Only queued entries go. The current frame stays, so getCurrentTime and getMediaStatus answer as
// before.
void VideoRenderer::clear() {
    std::lock_guard lock(mutex_);
    renderQueue_.clear();
}

void VideoRenderer::setRenderHandler(RenderHandler* handler) {
    std::lock_guard lock(mutex_);
    renderHandler_ = handler;
}

void VideoRenderer::clearRenderHandler() {
    setRenderHandler(nullptr);
}

void VideoRenderer::setRenderClock(const std::shared_ptr<RenderClock>& clock) {
    std::lock_guard lock(mutex_);
    renderClock_ = clock;
}

void VideoRenderer::clearRenderClock() {
    setRenderClock(nullptr);
}

void VideoRenderer::setLogTag(const std::string& tag) {
    std::lock_guard lock(mutex_);
    logTag_ = tag;
}

Time VideoRenderer::getCurrentTime() {
    std::lock_guard lock(mutex_);
    return curFrame_ ? timestampOf(*curFrame_) : Time();
}

mediastat::MediaStatus VideoRenderer::getMediaStatus() {
    std::lock_guard lock(mutex_);
    // A current frame outranks the stored status, which may be left over from before that frame
    // was presented.
    return curFrame_ ? mediastat::MediaPresent : noFrameStatus_;
}

Time VideoRenderer::getNoFrameNextTime() {
    std::lock_guard lock(mutex_);
    return curFrame_ ? Time() : noFrameNext_;
}

// A paused clock puts every frame at Time::max(): none is known to fall due.
Time VideoRenderer::getNextFrameTime() {
    std::lock_guard lock(mutex_);
    if (!renderClock_) {
        return Time();
    }
    // Passes over status entries and answers with the first frame's due time, the only one looked
    // at.
    for (const RenderElement& entry : renderQueue_) {
        if (entry.frame) {
            const Time due = dueTime(*entry.frame);
            return due == Time::max() ? Time() : due;
        }
    }
    return Time();
}

Time VideoRenderer::dueTime(const MediaFrame& frame) const {
    return renderClock_ ? renderClock_->toClockTime(timestampOf(frame)) : Time();
}

// True means the sender is done with the element, whether it was queued or discarded; false means
// it must offer the element again. Discarding comes before the immediate handling, so an immediate
// frame the display cannot show leaves the queue as it was.
bool VideoRenderer::render(const RenderElement& element, bool immediate) {
    const auto display = display_.lock();
    if (!display) {
        if (kLog.isEnabled(log::Debug)) {
            std::lock_guard lock(mutex_);
            logf(kLog, log::Debug, "%s No display, discarding frame", logTag_);
        }
        return true;
    }
    // Asked before the mutex is taken. A pull may hold the display's mutex while it waits for this
    // one, so taking them here in the opposite order could deadlock.
    if (element.frame && !display->canDisplay(*element.frame)) {
        if (kLog.isEnabled(log::Info)) {
            std::lock_guard lock(mutex_);
            logf(kLog, log::Info, "%s Incompatible frame type: %d, discarding frame", logTag_,
                 element.frame->getFormat());
        }
        return true;
    }

    std::lock_guard lock(mutex_);
    // The mark outlives this call and is used up by the next pull that examines an entry. It lets
    // a frame skip its due time and lets a status replace the shown frame even on a paused clock.
    if (immediate) {
        renderQueue_.clear();
        nextImmediate_ = true;
    }
    if (!element.frame) {
        logf(kLog, log::Debug, "%s No frame in render element, status %u, next time %s (%s)",
             logTag_, static_cast<unsigned>(element.status), element.nextTime, immediate);
        // Status entries skip the limits below but still count towards kMaxQueuedEntries when the
        // next frame is offered.
        renderQueue_.push_back(element);
        return true;
    }

    const Time now = reactor_->timeProvider()->now();
    const Time timestamp = timestampOf(*element.frame);
    const Time due = dueTime(*element.frame);
    // A refused frame comes back with the same timestamp; this keeps its arrival from being logged
    // twice in a row.
    if (timestamp != lastLoggedTimestamp_) {
        logf(kTiming, log::Debug, "%s Received frame %s, headroom %ums", logTag_, timestamp,
             headroomMs(due, now));
        lastLoggedTimestamp_ = timestamp;
    }
    // Goes before the limits, so that stale frames do not use up places and cause a refusal.
    dropLateFrames(now);
    // An empty queue takes a frame however far ahead it is: a refusal is lifted only after a
    // queued entry is presented or applied, so with nothing queued the sender would wait forever.
    // The latency comparison is strict: with a delay of 100 ms the latency is 120 ms, so a frame
    // 120 ms ahead passes and one 121 ms ahead is refused.
    if (!immediate && !renderQueue_.empty() &&
        (getRenderLatency() < due - now || renderQueue_.size() >= kMaxQueuedEntries)) {
        logf(kLog, log::Debug, "%s Not ready for frame %s - blocking sender", logTag_, timestamp);
        // Remembered until the next report runs unblockSource, which then invites the sender to
        // offer again.
        blockedSource_ = true;
        return false;
    }
    logf(kLog, log::Debug, "%s Queuing frame %s, immediate=%s", logTag_, timestamp, immediate);
    logf(kTiming, log::Debug, "%s Queuing frame %s, headroom %ums", logTag_, timestamp,
         headroomMs(due, now));
    renderQueue_.push_back(element);
    return true;
}

// A status entry at the front stops the dropping: it is applied in order.
void VideoRenderer::dropLateFrames(const Time& now) {
    // A frame due exactly now is kept, since only an earlier due time counts as late.
    while (!renderQueue_.empty() && renderQueue_.front().frame &&
           dueTime(*renderQueue_.front().frame) < now) {
        renderQueue_.pop_front();
    }
}

bool VideoRenderer::isReadyToRender(const MediaFrame& frame, const Time& t) const {
    if (!renderClock_) {
        logf(kLog, log::Debug, "%s isReadyToRender(%s, %s): No render clock", logTag_,
             timestampOf(frame), t);
        return true;
    }
    const Time due = dueTime(frame);
    logf(kLog, log::Debug, "%s isReadyToRender(%s, %s): Render time is %s", logTag_,
         timestampOf(frame), t, due);
    // A due time that is not valid counts as ready, so such a frame cannot hold up the queue.
    return !due.isValid() || t >= due;
}

// The last ready frame before the first frame not yet due, or else the first status
// entry; the immediate mark lets only the first entry examined skip the readiness test.
VideoRenderer::Queue::iterator VideoRenderer::chooseCandidate(const Time& t, bool& wasImmediate) {
    auto candidate = renderQueue_.end();
    for (auto entry = renderQueue_.begin(); entry != renderQueue_.end(); ++entry) {
        if (entry->frame) {
            if (!nextImmediate_ && !isReadyToRender(*entry->frame, t)) {
                break;
            }
            // Later ready frames replace earlier candidates: with frames due at 0, 40 and 80 ms
            // and a pull at 50 ms, the one at 40 wins.
            candidate = entry;
        } else if (candidate == renderQueue_.end()) {
            // Taken only while nothing else is chosen, so a ready frame further back still
            // replaces it. A status candidate is therefore at the front of the queue.
            candidate = entry;
        }
        wasImmediate = nextImmediate_;
        nextImmediate_ = false;
    }
    return candidate;
}

MediaFramePtr VideoRenderer::getFrame(const Time& at) {
    std::lock_guard lock(mutex_);
    const Time t = at.isValid() ? at : reactor_->timeProvider()->now();
    bool wasImmediate = false;
    auto candidate = chooseCandidate(t, wasImmediate);
    if (candidate == renderQueue_.end()) {
        logf(kLog, log::Spam, "%s No frame ready to render", logTag_);
        // Frames are waiting but none has been shown and no status applied, so the state moves
        // from Idle to no media until the first frame's timestamp. A status applied earlier is not
        // overwritten, and the handler gets no report of this change.
        if (!renderQueue_.empty() && !curFrame_ && noFrameStatus_ == mediastat::Idle &&
            renderQueue_.front().frame) {
            noFrameStatus_ = mediastat::NoMediaPresent;
            noFrameNext_ = timestampOf(*renderQueue_.front().frame);
        }
        return MediaFramePtr();
    }
    // Skipped entries go without being presented or applied. Erasing invalidates deque iterators,
    // so the returned one must be used from here on.
    candidate = renderQueue_.erase(renderQueue_.begin(), candidate);
    if (candidate->frame) {
        return present(candidate, t);
    }
    const bool paused = renderClock_ && renderClock_->isPaused();
    // While paused, the shown frame stays and the status entry is left at the front, to be looked
    // at again by later pulls. An immediate entry is applied regardless.
    if (curFrame_ && paused && !wasImmediate) {
        return MediaFramePtr();
    }
    applyStatus(candidate);
    return MediaFramePtr();
}

// Runs with the mutex held. The timestamp and the headroom are read first because the frame is
// then moved out of its entry.
MediaFramePtr VideoRenderer::present(Queue::iterator candidate, const Time& t) {
    const Time timestamp = timestampOf(*candidate->frame);
    logf(kLog, log::Debug, "%s Swapping in frame %s as current frame", logTag_, timestamp);
    logf(kTiming, log::Debug, "%s Presenting frame %s, headroom %ums", logTag_, timestamp,
         headroomMs(dueTime(*candidate->frame), t));
    curFrame_ = std::move(candidate->frame);
    renderQueue_.erase(candidate);
    const uint32_t sessionId = curFrame_->getSampleInfo().sessionId;
    // Posting with token_ as owner lets the work be dropped once the renderer is gone, which the
    // captured `this` depends on.
    reactor_->post(token_, [this, timestamp, sessionId] { onFrameRendered(timestamp, sessionId); });
    return curFrame_;
}

void VideoRenderer::applyStatus(Queue::iterator candidate) {
    logf(kLog, log::Debug, "%s No frame, but have no-frame status or not paused (%u, %s)", logTag_,
         static_cast<unsigned>(candidate->status), renderClock_ && renderClock_->isPaused());
    curFrame_.reset();
    noFrameStatus_ = candidate->status;
    noFrameNext_ = candidate->nextTime;
    renderQueue_.erase(candidate);
    // Copies for the posted work, as another pull may change the members before it runs.
    const mediastat::MediaStatus status = noFrameStatus_;
    const Time nextTime = noFrameNext_;
    reactor_->post(token_, [this, status, nextTime] { reportMediaStatus(status, nextTime); });
}

// Fetches the pointer when the posted work runs, not when it was posted, so a handler cleared in
// between gets no report.
RenderHandler* VideoRenderer::handler() {
    std::lock_guard lock(mutex_);
    return renderHandler_;
}

void VideoRenderer::onFrameRendered(const Time& timestamp, uint32_t sessionId) {
    if (RenderHandler* target = handler()) {
        logf(kLog, log::Debug, "%s onFrameRendered(%s)", logTag_, timestamp);
        target->onFrameRendered(reactor_->timeProvider()->now(), timestamp, sessionId);
    } else {
        logf(kLog, log::Notice, "%s onFrameRendered(%s): No render handler!", logTag_, timestamp);
    }
    // Comes after the report, so the handler knows of the presentation before it is asked to offer
    // again; it runs without a handler too, to clear the mark.
    unblockSource();
}

void VideoRenderer::reportMediaStatus(mediastat::MediaStatus status, const Time& nextTime) {
    if (RenderHandler* target = handler()) {
        target->onMediaStatus(status, nextTime);
    }
    unblockSource();
}

void VideoRenderer::unblockSource() {
    RenderHandler* target = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (!blockedSource_) {
            logf(kLog, log::Debug, "%s Not blocked, so not unblocking", logTag_);
            return;
        }
        // Cleared before the handler is called: it may offer a frame from within unblockRender,
        // and a new refusal there must set the mark again.
        blockedSource_ = false;
        target = renderHandler_;
        if (target) {
            logf(kLog, log::Debug, "%s Unblocking source", logTag_);
        } else {
            logf(kLog, log::Debug, "%s unblockSource: No render handler!", logTag_);
        }
    }
    if (target) {
        target->unblockRender();
    }
}

void VideoRenderer::writeDiagnostics(JsonBuilder& builder) {
    std::lock_guard lock(mutex_);
    builder.addField("maxRenderDelay", Duration(maxRenderDelay_.load(std::memory_order_relaxed)));
    JsonBuilder queue = builder.addNewField("renderQueue");
    queue.makeArray();
    for (const RenderElement& entry : renderQueue_) {
        JsonBuilder item = queue.addNewItem();
        item.get() = toJsonValue(diagnosticsText(entry), item.allocator());
    }
    builder.addField("nextImmediate", nextImmediate_);
    // The fields differ by state: either the current frame's time or the no-frame status with its
    // next time.
    if (curFrame_) {
        diag::addField(builder, "curFrame", timestampOf(*curFrame_));
    } else {
        builder.addField("noFrameStatus", noFrameStatus_);
        diag::addField(builder, "noFrameNext", noFrameNext_);
    }
    builder.addField("blockedSource", blockedSource_);
    diag::addField(builder, "lastLoggedTimestamp", lastLoggedTimestamp_);
    builder.addField("logTag", logTag_);
}

}  // namespace quorvel
