#include "present/headless/headless_display.h"

#include <algorithm>
#include <utility>

#include "foundation/base/time_provider.h"
#include "foundation/reactor/reactor.h"
#include "foundation/reactor/reactor_alarm.h"
#include "present/video/render_frame_source.h"

namespace quorvel {

HeadlessDisplay::HeadlessDisplay(std::shared_ptr<Reactor> reactor)
    : reactor_(std::move(reactor)), alarm_(reactor_->createAlarm([this] { pull(); })) {}

HeadlessDisplay::~HeadlessDisplay() = default;

void HeadlessDisplay::start() {
    alarm_->arm(kPullInterval);
}

void HeadlessDisplay::stop() {
    alarm_->disarm();
}

void HeadlessDisplay::setFrameSource(RenderFrameSource* source) {
    std::lock_guard guard(mutex_);
    source_ = source;
}

MediaFramePtr HeadlessDisplay::getCurrentFrame() {
    std::lock_guard guard(mutex_);
    return current_;
}

void HeadlessDisplay::clearCurrentFrame() {
    std::lock_guard guard(mutex_);
    current_.reset();
}

void HeadlessDisplay::pull() {
    Duration delay = kPullInterval;
    {
        std::lock_guard guard(mutex_);
        if (source_) {
            // A zero time asks for the frame due now.
            MediaFramePtr frame = source_->getFrame(Time());
            if (frame) {
                current_ = std::move(frame);
                ++framesShown_;
            }
            delay = nextPullDelay();
        }
    }
    alarm_->arm(delay);
}

// The earlier of the next frame's due time and the interval. No due time (nothing
// queued, a paused clock) or one further off than the interval, as after the clock
// moved back, waits the interval; one already past is pulled at once, but only once.
Duration HeadlessDisplay::nextPullDelay() {
    const Time due = source_->getNextFrameTime();
    const bool overdueBefore = std::exchange(pulledOverdue_, false);
    if (!due.isValid()) {
        return kPullInterval;
    }
    const Time now = reactor_->timeProvider()->now();
    if (due <= now) {
        if (overdueBefore) {
            return kPullInterval;
        }
        pulledOverdue_ = true;
        return Duration();
    }
    return std::min(due - now, kPullInterval);
}

}  // namespace quorvel
