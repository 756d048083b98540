/*
 * Passes the renderer's calls through and keeps statistics on two of them. render() queues the key
 * of each frame the renderer accepts, and getFrame() matches each frame handed to the display
 * against that queue to count showings and drops. The clock is remembered on its way through,
 * because lateness is measured against it.
 */
#include "tests/support/player/frame_watch.h"

#include <algorithm>

#include "foundation/base/time_provider.h"
#include "playback/clock/render_clock.h"
#include "present/video/video_renderer.h"

namespace quorvel {

FrameWatch::FrameWatch(std::shared_ptr<TimeProvider> timeProvider,
                       std::shared_ptr<VideoRenderer> renderer)
    : timeProvider_(std::move(timeProvider)), renderer_(std::move(renderer)) {}

void FrameWatch::writeDiagnostics(JsonBuilder& builder) {
    renderer_->writeDiagnostics(builder);
}

// The waiting keys stay queued, so frames cleared unseen are counted as dropped when a later frame
// is shown past them or the queue overflows.
void FrameWatch::clear() {
    renderer_->clear();
}

void FrameWatch::setRenderHandler(RenderHandler* handler) {
    renderer_->setRenderHandler(handler);
}

void FrameWatch::clearRenderHandler() {
    renderer_->clearRenderHandler();
}

void FrameWatch::setRenderClock(const std::shared_ptr<RenderClock>& clock) {
    clock_ = clock;
    renderer_->setRenderClock(clock);
}

void FrameWatch::clearRenderClock() {
    clock_.reset();
    renderer_->clearRenderClock();
}

bool FrameWatch::render(const RenderElement& element, bool immediate) {
    const bool taken = renderer_->render(element, immediate);
    // A refused frame is not recorded, or it would later count as dropped although the renderer
    // never had it.
    if (taken && element.frame) {
        if (waiting_.size() == kMaxWaiting) {
            waiting_.pop_front();
            ++counts_.dropped;
        }
        const SampleInfo& info = element.frame->getSampleInfo();
        waiting_.emplace_back(info.sessionId, info.time);
    }
    return taken;
}

void FrameWatch::setEnabled(bool enabled) {
    renderer_->setEnabled(enabled);
}

Time FrameWatch::getCurrentTime() {
    return renderer_->getCurrentTime();
}

Duration FrameWatch::getRenderLatency() {
    return renderer_->getRenderLatency();
}

void FrameWatch::onClockChanged() {
    renderer_->onClockChanged();
}

void FrameWatch::setLogTag(const std::string& tag) {
    renderer_->setLogTag(tag);
}

MediaFramePtr FrameWatch::getFrame(const Time& t) {
    MediaFramePtr frame = renderer_->getFrame(t);
    if (frame) {
        // An invalid time carries no moment to measure against, so the current time stands in for
        // it.
        noteShown(*frame, t.isValid() ? t : timeProvider_->now());
        if (shownObserver_) {
            shownObserver_(*frame);
        }
    }
    return frame;
}

mediastat::MediaStatus FrameWatch::getMediaStatus() {
    return renderer_->getMediaStatus();
}

Time FrameWatch::getNoFrameNextTime() {
    return renderer_->getNoFrameNextTime();
}

Time FrameWatch::getNextFrameTime() {
    return renderer_->getNextFrameTime();
}

// The renderer shows its queue in order, so every frame taken before the one shown
// and still waiting was passed over.
void FrameWatch::noteShown(const MediaFrame& frame, const Time& now) {
    ++counts_.shown;
    const SampleInfo& info = frame.getSampleInfo();
    const auto found =
        std::find(waiting_.begin(), waiting_.end(), FrameKey(info.sessionId, info.time));
    // With A, B and C waiting and C shown, found is at index 2: two frames are dropped and all
    // three keys leave the queue. A frame that is not in the queue, such as one returned a second
    // time, still counts as shown but drops nothing.
    if (found != waiting_.end()) {
        counts_.dropped += static_cast<uint64_t>(found - waiting_.begin());
        waiting_.erase(waiting_.begin(), found + 1);
    }
    if (!firstShownStamp_.isValid()) {
        firstShownStamp_ = info.time;
    }
    lastShownStamp_ = info.time;
    lastStampAge_ = now - info.time;
    stampAgeSum_ += lastStampAge_;
    if (!clock_) {
        return;
    }
    // Without a usable due time the frame counts as shown, but is neither judged late nor given an
    // offset.
    const Time due = clock_->toClockTime(info.time);
    if (!due.isValid() || due == Time::max()) {
        return;
    }
    // With a frame due at 100 ms, showing it at 120 ms is still on time and at 121 ms late. An
    // early one is never late, but its distance is kept: shown at 95 ms it adds an offset of 5 ms.
    if (now - due > kLateAfter) {
        ++counts_.late;
    }
    // Once the list is full, late frames are still counted; only the offsets stop.
    if (dueOffsets_.size() < kMaxOffsets) {
        dueOffsets_.push_back((now - due).abs());
    }
}

}  // namespace quorvel
