/*
 * Elements enter through render, wait in a queue in arrival order, and leave when present finds
 * the front one due; an immediate element skips the queue. Both paths end in apply, which records
 * frames and reports to the handler. A refusal leaves a debt that a later present settles with one
 * unblockRender.
 */
#include "playback/player/testing/clocked_renderer.h"

#include "foundation/diag/json_builder.h"

namespace quorvel::testing {

std::size_t ClockedRenderer::present() {
    const Time now = time_->now();
    std::size_t count = 0;
    while (!queue_.empty() && isDue(queue_.front().element, now)) {
        // Copied and popped before apply, so a handler that calls render or clear from its
        // callback finds the queue without this entry.
        const Queued entry = queue_.front();
        queue_.pop_front();
        apply(entry, now);
        count += entry.element.frame ? 1 : 0;
    }
    // With 8 entries still queued the debt stays for a later refresh.
    if (owesUnblock_ && !refusing_ && queue_.size() < kQueueCapacity) {
        // Reset before the call, so a refusal during unblockRender sets it again and is not lost.
        // Without a handler the debt is dropped.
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

void ClockedRenderer::apply(const Queued& entry, const Time& now) {
    const RenderElement& element = entry.element;
    if (element.frame) {
        const SampleInfo& info = element.frame->getSampleInfo();
        shown_.push_back(Shown{element.frame, info.time, now, info.sessionId, entry.queuedAt,
                               entry.dueWhenQueued});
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
        if (it->element.frame) {
            return it->element.frame->getSampleInfo().time;
        }
    }
    return Time();
}

void ClockedRenderer::clear() {
    queue_.clear();
}

bool ClockedRenderer::render(const RenderElement& element, bool immediate) {
    // Status entries count toward the capacity too. An immediate element passes a full queue but
    // not refusing_.
    if (refusing_ || (!immediate && queue_.size() >= kQueueCapacity)) {
        ++refusals_;
        owesUnblock_ = true;
        return false;
    }
    if (immediate) {
        // Everything still waiting is discarded unreported, and the element is applied without
        // asking isDue.
        queue_.clear();
        apply(queuedNow(element), time_->now());
        return true;
    }
    queue_.push_back(queuedNow(element));
    return true;
}

ClockedRenderer::Queued ClockedRenderer::queuedNow(const RenderElement& element) const {
    Queued entry{element, time_->now(), Time()};
    // Status entries, and frames queued without a clock, keep the default Time here.
    if (element.frame && clock_) {
        entry.dueWhenQueued = clock_->toClockTime(element.frame->getSampleInfo().time);
    }
    return entry;
}

void ClockedRenderer::writeDiagnostics(JsonBuilder& builder) {
    builder.addField("queued", static_cast<uint64_t>(queue_.size()));
    builder.addField("shown", static_cast<uint64_t>(shown_.size()));
    builder.addField("refusing", refusing_);
}

}  // namespace quorvel::testing
