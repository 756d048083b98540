#pragma once

#include <cstdint>

#include "foundation/base/media_types.h"
#include "foundation/base/time.h"

namespace quorvel {

// What a renderer tells the render controller that feeds it. The renderer holds
// a plain pointer to it and calls it only on the reactor thread (a renderer that
// works on another thread posts its reports there first).
class RenderHandler {
public:
    virtual ~RenderHandler() = default;
    // The renderer can take elements again after it refused one; the controller
    // offers the refused element again, possibly from within this call.
    virtual void unblockRender() = 0;
    // A frame was shown at `renderedAt` (wall clock); `sessionId` is that of the
    // stream session its sample was received in, unsigned as the sample carries it,
    // so the controller compares it with its own without a conversion.
    virtual void onFrameRendered(const Time& renderedAt, const Time& frameTime,
                                 uint32_t sessionId) = 0;
    // A status entry fell due and was applied.
    virtual void onMediaStatus(mediastat::MediaStatus status, const Time& nextTime) = 0;
};

}  // namespace quorvel
