#include "playback/control/track_media_status.h"

#include "foundation/log/logger.h"

namespace quorvel {

namespace {

const Logger kLog("rendercontroller");

}  // namespace

streamerror::StreamError TrackMediaStatus::error() const {
    if (status_ != mediastat::Error) {
        return streamerror::NoError;
    }
    return lastError_ != streamerror::NoError ? lastError_ : streamerror::UnknownError;
}

void TrackMediaStatus::pictureShown(const Time& frameTime) {
    if (!hold_.shownBeforeError(frameTime)) {
        set(mediastat::MediaPresent, Time());
    }
}

// While a stream error holds the status, what the renderer reports of the elements
// before the error is history; its report of an error is where it caught up.
void TrackMediaStatus::rendererReported(mediastat::MediaStatus status, const Time& nextTime) {
    if (hold_.engaged()) {
        if (status != mediastat::Error) {
            return;
        }
        hold_.release();
    }
    set(status, nextTime);
}

void TrackMediaStatus::streamError(streamerror::StreamError error) {
    lastError_ = error;
    hold_.engage();
    set(mediastat::Error, Time());
}

void TrackMediaStatus::set(mediastat::MediaStatus status, const Time& nextTime) {
    if (status == status_ && nextTime == nextTime_) {
        return;
    }
    logf(kLog, log::Info, "%s Media status changed to %s (%s)", logTag_, status, nextTime);
    status_ = status;
    nextTime_ = nextTime;
    if (handler_) {
        handler_();
    }
}

}  // namespace quorvel
