#pragma once

#include <memory>
#include <string>

#include "foundation/base/time.h"
#include "foundation/diag/diagnostics_provider.h"
#include "playback/render/render_element.h"

namespace quorvel {

class RenderClock;
class RenderHandler;

// A media renderer (video or audio) as its render controller and the controller's
// render states see it. Called on the reactor thread.
class Renderer : public DiagnosticsProvider {
public:
    // Empties the queue of elements not yet presented, releasing their frames.
    virtual void clear() = 0;
    // `handler` is not owned and must outlive the renderer's use of it: the
    // controller clears it before it goes.
    virtual void setRenderHandler(RenderHandler* handler) = 0;
    virtual void clearRenderHandler() = 0;
    // The clock that says when a queued element is due; may be empty.
    virtual void setRenderClock(const std::shared_ptr<RenderClock>& clock) = 0;
    virtual void clearRenderClock() = 0;
    // True when the renderer took the element. False when it cannot take more now:
    // the element stays with the caller and the renderer calls its handler's
    // unblockRender once it can. With `immediate` the renderer first empties its
    // queue and presents the element at once.
    virtual bool render(const RenderElement& element, bool immediate) = 0;
    virtual void setEnabled(bool enabled) = 0;
    // The time of the frame now presented; 0 when none is.
    virtual Time getCurrentTime() = 0;
    // How far ahead of its due time an element must arrive to be presented on time.
    virtual Duration getRenderLatency() = 0;
    virtual void onClockChanged() = 0;
    // The prefix of the renderer's log lines.
    virtual void setLogTag(const std::string& tag) = 0;
};

}  // namespace quorvel
