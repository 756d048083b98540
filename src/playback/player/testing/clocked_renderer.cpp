#include "playback/player/testing/clocked_renderer.h"

#include "foundation/diag/json_builder.h"

namespace quorvel::testing {

std::size_t ClockedRenderer::present() {
    const Time now = time_->now();
    std::size_t count = 0;
    while (!queue_.empty() && isDue(queue_.front(), now)) {
        const RenderElement element = queue_.front();
        queue_.pop_front();
        apply(element, now);
        count += element.frame ? 1 : 0;
    }
    if (owesUnblock_ && !refusing_ && queue_.size() < kQueueCapacity) {
        owesUnblock_ = false;
        if (handler_ != nullptr) {
            handler_->unblockRender();
        }
    }
    return count;
}

// A status entry is due once the frames before it are shown; a frame when the
// clock reaches it (a paused clock answers "never"); without a clock at once.
bool ClockedRenderer::isDue(const RenderElement& element, const Time& now) const {
    if (!element.frame || !clock_) {
        return true;
    }
    const Time due = clock_->toClockTime(element.frame->getSampleInfo().time);
    return due != Time::max() && due.toTimestamp() <= now.toTimestamp();
}

void ClockedRenderer::apply(const RenderElement& element, const Time& now) {
    if (element.frame) {
        const SampleInfo& info = element.frame->getSampleInfo();
        shown_.push_back(Shown{element.frame, info.time, now, info.sessionId});
        currentTime_ = info.time;
        if (handler_ != nullptr) {
            handler_->onFrameRendered(now, info.time, info.sessionId);
        }
        return;
    }
    if (handler_ != nullptr) {
        handler_->onMediaStatus(element.status, element.nextTime);
    }
}

Time ClockedRenderer::lastQueuedFrameTime() const {
    for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
        if (it->frame) {
            return it->frame->getSampleInfo().time;
        }
    }
    return Time();
}

void ClockedRenderer::clear() {
    queue_.clear();
}

bool ClockedRenderer::render(const RenderElement& element, bool immediate) {
    if (refusing_ || (!immediate && queue_.size() >= kQueueCapacity)) {
        ++refusals_;
        owesUnblock_ = true;
        return false;
    }
    if (immediate) {
        queue_.clear();
        apply(element, time_->now());
        return true;
    }
    queue_.push_back(element);
    return true;
}

void ClockedRenderer::writeDiagnostics(JsonBuilder& builder) {
    builder.addField("queued", static_cast<uint64_t>(queue_.size()));
    builder.addField("shown", static_cast<uint64_t>(shown_.size()));
    builder.addField("refusing", refusing_);
}

}  // namespace quorvel::testing
