#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/time_provider.h"
#include "playback/clock/render_clock.h"
#include "playback/render/render_handler.h"
#include "playback/render/renderer.h"

namespace quorvel::testing {

// A headless renderer: it queues what it is handed and shows each frame once its
// render clock says the frame is due, as a screen's renderer does at every
// refresh. The test decides when a refresh happens (present), so a test on a hand-
// moved clock sees exactly what was due. Records every frame shown and when;
// refuses while its queue is full or on command, and unblocks its handler once it
// takes again. Reactor thread only.
class ClockedRenderer final : public Renderer {
public:
    // Frames queued ahead of the clock before the renderer refuses.
    static constexpr std::size_t kQueueCapacity = 8;

    struct Shown {
        MediaFramePtr frame;
        Time frameTime;
        // Wall time of the refresh that showed it.
        Time shownAt;
        uint32_t sessionId = 0;
        // Wall time at which the frame was handed over, and when it was then due on
        // the render clock (0 without a clock): a renderer on a screen drops a frame
        // handed over after its due time.
        Time queuedAt;
        Time dueWhenQueued;
    };

    explicit ClockedRenderer(std::shared_ptr<TimeProvider> time) : time_(std::move(time)) {}

    // One refresh: shows, in order, the queued frames that are due (each reported
    // to the handler as rendered) and applies the status entries before them.
    // Returns the number of frames shown.
    std::size_t present();

    const std::vector<Shown>& shown() const { return shown_; }
    std::size_t queued() const { return queue_.size(); }
    // The latest frame time queued; 0 with an empty queue.
    Time lastQueuedFrameTime() const;
    // While refusing, render answers false; stopping unblocks at the next refresh.
    void setRefusing(bool refusing) { refusing_ = refusing; }
    std::size_t refusals() const { return refusals_; }
    // A refused handler waits for its unblockRender.
    bool owesUnblock() const { return owesUnblock_; }

    void writeDiagnostics(JsonBuilder& builder) override;
    void clear() override;
    void setRenderHandler(RenderHandler* handler) override { handler_ = handler; }
    void clearRenderHandler() override { handler_ = nullptr; }
    void setRenderClock(const std::shared_ptr<RenderClock>& clock) override { clock_ = clock; }
    void clearRenderClock() override { clock_.reset(); }
    bool render(const RenderElement& element, bool immediate) override;
    void setEnabled(bool) override {}
    Time getCurrentTime() override { return currentTime_; }
    Duration getRenderLatency() override { return Duration(); }
    void onClockChanged() override {}
    void setLogTag(const std::string& tag) override { logTag_ = tag; }

private:
    struct Queued {
        RenderElement element;
        Time queuedAt;
        Time dueWhenQueued;
    };

    bool isDue(const RenderElement& element, const Time& now) const;
    void apply(const Queued& entry, const Time& now);
    Queued queuedNow(const RenderElement& element) const;

    std::shared_ptr<TimeProvider> time_;
    std::shared_ptr<RenderClock> clock_;
    RenderHandler* handler_ = nullptr;
    std::deque<Queued> queue_;
    std::vector<Shown> shown_;
    Time currentTime_;
    bool refusing_ = false;
    // A render call was refused and the handler waits for unblockRender.
    bool owesUnblock_ = false;
    std::size_t refusals_ = 0;
    std::string logTag_;
};

}  // namespace quorvel::testing
