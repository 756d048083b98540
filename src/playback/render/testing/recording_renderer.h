#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "playback/render/render_handler.h"
#include "playback/render/renderer.h"

namespace quorvel::testing {

// A renderer that records what it is handed and refuses on demand, for the tests
// of render states and render controllers. Reactor thread (the test's) only.
class RecordingRenderer final : public Renderer {
public:
    struct Call {
        RenderElement element;
        bool immediate = false;
        bool taken = false;
    };

    // Every render call, taken or refused, in order.
    const std::vector<Call>& calls() const { return calls_; }
    // The elements it took, in order.
    std::vector<RenderElement> taken() const;

    // While refusing, render answers false (and records the call).
    void setRefusing(bool refusing) { refusing_ = refusing; }
    // Refuses the next `count` render calls, then takes again.
    void refuseNext(std::size_t count) { refuseCount_ = count; }
    // Stops refusing and calls the handler's unblockRender, as a renderer does
    // once room frees after a refusal.
    void unblock();

    void setCurrentTime(const Time& time) { currentTime_ = time; }
    void setRenderLatency(const Duration& latency) { latency_ = latency; }

    RenderHandler* renderHandler() const { return handler_; }
    const std::shared_ptr<RenderClock>& renderClock() const { return clock_; }
    bool enabled() const { return enabled_; }
    const std::string& logTag() const { return logTag_; }
    std::size_t clearCount() const { return clearCount_; }
    std::size_t clockChangedCount() const { return clockChangedCount_; }

    void writeDiagnostics(JsonBuilder& builder) override;
    void clear() override { ++clearCount_; }
    void setRenderHandler(RenderHandler* handler) override { handler_ = handler; }
    void clearRenderHandler() override { handler_ = nullptr; }
    void setRenderClock(const std::shared_ptr<RenderClock>& clock) override { clock_ = clock; }
    void clearRenderClock() override { clock_.reset(); }
    bool render(const RenderElement& element, bool immediate) override;
    void setEnabled(bool enabled) override { enabled_ = enabled; }
    Time getCurrentTime() override { return currentTime_; }
    Duration getRenderLatency() override { return latency_; }
    void onClockChanged() override { ++clockChangedCount_; }
    void setLogTag(const std::string& tag) override { logTag_ = tag; }

private:
    std::vector<Call> calls_;
    bool refusing_ = false;
    std::size_t refuseCount_ = 0;
    Time currentTime_;
    Duration latency_;
    RenderHandler* handler_ = nullptr;
    std::shared_ptr<RenderClock> clock_;
    bool enabled_ = true;
    std::string logTag_;
    std::size_t clearCount_ = 0;
    std::size_t clockChangedCount_ = 0;
};

}  // namespace quorvel::testing
