/*
 * Forwards pulls to the attached source and remembers the last frame that was not empty, under one
 * mutex.
 */
#include "present/video/testing/recording_display.h"

namespace quorvel::testing {

MediaFramePtr RecordingDisplay::pull(const Time& t) {
    std::lock_guard guard(mutex_);
    if (!source_) {
        return MediaFramePtr();
    }
    // The mutex stays held during this call, so setFrameSource waits and the source cannot be
    // swapped or detached halfway.
    MediaFramePtr frame = source_->getFrame(t);
    if (frame) {
        current_ = frame;
    }
    return frame;
}

RenderFrameSource* RecordingDisplay::source() {
    std::lock_guard guard(mutex_);
    return source_;
}

void RecordingDisplay::setFrameSource(RenderFrameSource* source) {
    std::lock_guard guard(mutex_);
    source_ = source;
}

MediaFramePtr RecordingDisplay::getCurrentFrame() {
    std::lock_guard guard(mutex_);
    return current_;
}

void RecordingDisplay::clearCurrentFrame() {
    std::lock_guard guard(mutex_);
    current_.reset();
}

}  // namespace quorvel::testing
