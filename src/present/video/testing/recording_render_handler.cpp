/*
 * Stores the renderer's reports under a mutex and hands out copies, so a list a test has already
 * fetched does not change when more reports come in.
 */
#include "present/video/testing/recording_render_handler.h"

namespace quorvel::testing {

int RecordingRenderHandler::unblockCount() const {
    std::lock_guard guard(mutex_);
    return unblockCount_;
}

std::vector<RecordingRenderHandler::Rendered> RecordingRenderHandler::rendered() const {
    std::lock_guard guard(mutex_);
    return rendered_;
}

std::vector<RecordingRenderHandler::Status> RecordingRenderHandler::statuses() const {
    std::lock_guard guard(mutex_);
    return statuses_;
}

void RecordingRenderHandler::unblockRender() {
    {
        std::lock_guard guard(mutex_);
        ++unblockCount_;
    }
    // Called after the mutex is released: the callback may offer a frame or read the records, and
    // this mutex cannot be locked twice by one thread.
    if (onUnblock) {
        onUnblock();
    }
}

void RecordingRenderHandler::onFrameRendered(const Time& renderedAt, const Time& frameTime,
                                             uint32_t sessionId) {
    std::lock_guard guard(mutex_);
    rendered_.push_back({renderedAt, frameTime, sessionId});
}

void RecordingRenderHandler::onMediaStatus(mediastat::MediaStatus status, const Time& nextTime) {
    std::lock_guard guard(mutex_);
    statuses_.push_back({status, nextTime});
}

}  // namespace quorvel::testing
