/*
 * Decides, picture by picture, whether a renderer report may lift a track's error status. Offering
 * the error fixes the last picture before it, and the next picture offered gives the direction by
 * which later reports are judged.
 */
#include "playback/control/error_status_hold.h"

namespace quorvel {

void ErrorStatusHold::engage() {
    phase_ = Phase::ErrorPending;
    firstAfter_.reset();
}

void ErrorStatusHold::pictureOffered(const Time& time) {
    // Recorded in every phase: pictures from before the error may be offered before the hold is
    // engaged.
    lastOffered_ = time;
    if (phase_ == Phase::ErrorOffered && !firstAfter_) {
        firstAfter_ = time;
    }
}

// A later error moves the line: the pictures between two errors come before the
// second.
void ErrorStatusHold::errorOffered() {
    if (phase_ == Phase::Off) {
        return;
    }
    phase_ = Phase::ErrorOffered;
    lastBefore_ = lastOffered_;
    firstAfter_.reset();
}

bool ErrorStatusHold::shownBeforeError(const Time& time) {
    switch (phase_) {
        case Phase::Off:
            return false;
        case Phase::ErrorPending:
            return true;
        case Phase::ErrorOffered:
            break;
    }
    if (!lastBefore_.isValid()) {
        release();
        return false;
    }
    if (!firstAfter_) {
        return true;
    }
    // With the last before at 10 s and the first after at 4 s the stream runs backwards, so 3 s
    // releases the hold and 12 s does not.
    const bool backwards = *firstAfter_ < lastBefore_;
    const bool afterError = backwards ? time < lastBefore_ : lastBefore_ < time;
    if (afterError) {
        release();
    }
    return !afterError;
}

}  // namespace quorvel
