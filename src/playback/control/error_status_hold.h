#pragma once

#include <optional>

#include "foundation/base/time.h"

namespace quorvel {

// A stream error sets a track's status at once, while the renderer still has the
// pictures handed to it before the error to show; their reports must not lift the
// error, or one lost connection reads Error, MediaPresent, Error. The hold lasts
// until the renderer shows a picture handed to it after the error (or reports the
// error itself, or the track is cleared or restarted: then the owner releases it).
//
// Pictures before and after the error are told apart by their times: the first
// picture after the error says which way the stream runs from the last one before.
class ErrorStatusHold {
public:
    // A stream error has set the status.
    void engage();
    // A picture went to the render state.
    void pictureOffered(const Time& time);
    // The error went to the render state, behind every picture offered so far.
    void errorOffered();
    // The renderer showed the picture of `time`: true when that picture came before
    // the error and the status stays. A picture from after the error releases the
    // hold.
    bool shownBeforeError(const Time& time);
    void release() { phase_ = Phase::Off; }
    bool engaged() const { return phase_ != Phase::Off; }

private:
    enum class Phase { Off, ErrorPending, ErrorOffered };

    Phase phase_ = Phase::Off;
    Time lastOffered_;
    Time lastBefore_;
    std::optional<Time> firstAfter_;
};

}  // namespace quorvel
