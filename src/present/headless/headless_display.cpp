#include "present/headless/headless_display.h"

#include <utility>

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
    {
        std::lock_guard guard(mutex_);
        if (source_) {
            // A zero time asks for the frame due now.
            MediaFramePtr frame = source_->getFrame(Time());
            if (frame) {
                current_ = std::move(frame);
                ++framesShown_;
            }
        }
    }
    alarm_->arm(kPullInterval);
}

}  // namespace quorvel
