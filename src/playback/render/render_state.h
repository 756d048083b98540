#pragma once

#include "decode/frames/media_frame.h"
#include "foundation/base/media_types.h"
#include "foundation/base/time.h"

namespace quorvel {

// Decides what a render controller's renderer receives: the controller offers each
// decoded frame, and each gap, end of stream and error as it falls due, to its
// current state. Reactor thread only, owned by the controller.
class RenderState {
public:
    virtual ~RenderState() = default;
    virtual bool isDefault() const = 0;
    // True when the state has dealt with the frame (the controller marks it read);
    // false leaves it in the decoder, to be offered again.
    virtual bool tryRenderNextFrame(MediaFramePtr frame) = 0;
    virtual void handleGap(const Time& from, const Time& to) = 0;
    virtual void handleEndOfStream() = 0;
    virtual void handleError(streamerror::StreamError error) = 0;
    // True once the state has nothing more to do; the controller then replaces it.
    virtual bool isComplete() const = 0;
    // Offers the renderer again, in order, the status entries and step results it
    // refused. The controller calls this from its unblockRender before it offers
    // the next frame. True when nothing refused is left.
    virtual bool offerRefused() = 0;
};

}  // namespace quorvel
