#pragma once

#include "decode/frames/media_frame.h"
#include "foundation/base/media_types.h"
#include "foundation/base/time.h"

namespace quorvel {

// What a display pulls its frames from: the stream's video renderer. Called on the
// display's thread (the host's render thread for a pane, any host thread for a
// user display).
class RenderFrameSource {
public:
    virtual ~RenderFrameSource() = default;
    // The frame to show at wall time `t` (0: now), or empty when no new frame is to
    // be shown.
    virtual MediaFramePtr getFrame(const Time& t) = 0;
    virtual mediastat::MediaStatus getMediaStatus() = 0;
    // When media is expected again while none is shown; 0 when unknown or shown.
    virtual Time getNoFrameNextTime() = 0;
    // The wall time at which the next queued frame falls due, so a display can wake
    // for it; 0 when no frame is queued or its time is not known (no clock, or a
    // paused one). A source that cannot tell keeps this default.
    virtual Time getNextFrameTime() { return Time(); }
};

}  // namespace quorvel
