#pragma once

#include <iosfwd>

#include "decode/frames/media_frame.h"
#include "foundation/base/media_types.h"
#include "foundation/base/time.h"

namespace quorvel {

// What a render state hands to a renderer: one decoded frame, or a status entry
// that says no media is to be shown (until `nextTime`, when known) or that the
// stream failed.
//
// A frame entry carries the status MediaPresent, never Idle: every entry then
// says by its status what it stands for, and a renderer or a log line never has to
// look at the frame pointer to tell a picture from "nothing to show". Renderers
// tell the two kinds apart by `frame`; build entries with the three makers below
// so status and payload always agree.
struct RenderElement {
    MediaFramePtr frame;
    mediastat::MediaStatus status = mediastat::Idle;
    // The time at which media resumes, for the end of a gap; 0 otherwise.
    Time nextTime;
    streamerror::StreamError error = streamerror::NoError;

    static RenderElement ofFrame(MediaFramePtr frame);
    static RenderElement noMedia(const Time& nextTime);
    static RenderElement ofError(streamerror::StreamError error);
};

// "frame <time>", "NoMediaPresent until <time>" (or without "until" when media has
// no known next time) or "Error <name>".
std::ostream& operator<<(std::ostream& out, const RenderElement& element);

}  // namespace quorvel
