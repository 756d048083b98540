#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/base/async_handle.h"
#include "playback/render/render_element.h"
#include "playback/render/renderer.h"
#include "present/video/render_frame_source.h"

namespace quorvel {

class Reactor;
class RenderClock;
class RenderHandler;
class VideoDisplay;

// The hand-over of one stream's video frames from the reactor thread, where its
// render controller releases them against the render clock, to the display's
// thread, which pulls the frame that is due.
//
// The queue is kept short: with an entry queued, a frame is refused while there
// are kMaxQueuedEntries entries or while it would be due further ahead than the
// render latency (the maximum render delay plus kRenderHeadroom). After a refusal
// the render handler is told once, from the reactor, that it may offer again:
// after the next frame is presented or status entry applied.
//
// Threads: render, clear, the setters and writeDiagnostics on the reactor thread;
// getFrame, getMediaStatus, getNoFrameNextTime, getNextFrameTime and getCurrentTime on the
// display's thread; setMaxRenderDelay on any host thread. Reports to the render handler are posted
// to the reactor and dropped once the renderer is gone; the handler is never called with the
// renderer's mutex held, so it may call render from unblockRender.
class VideoRenderer final : public Renderer, public RenderFrameSource {
public:
    static constexpr Duration kRenderHeadroom = Duration::milliseconds(20);
    static constexpr std::size_t kMaxQueuedEntries = 3;

    // Registers itself as the display's frame source.
    VideoRenderer(std::shared_ptr<Reactor> reactor, std::weak_ptr<VideoDisplay> display);
    // Detaches from the display, if it is still alive.
    ~VideoRenderer() override;
    VideoRenderer(const VideoRenderer&) = delete;
    VideoRenderer& operator=(const VideoRenderer&) = delete;

    void setMaxRenderDelay(Duration delay);

    void writeDiagnostics(JsonBuilder& builder) override;
    void clear() override;
    void setRenderHandler(RenderHandler* handler) override;
    void clearRenderHandler() override;
    void setRenderClock(const std::shared_ptr<RenderClock>& clock) override;
    void clearRenderClock() override;
    bool render(const RenderElement& element, bool immediate) override;
    void setEnabled(bool) override {}
    Time getCurrentTime() override;
    Duration getRenderLatency() override;
    void onClockChanged() override {}
    void setLogTag(const std::string& tag) override;

    MediaFramePtr getFrame(const Time& t) override;
    mediastat::MediaStatus getMediaStatus() override;
    Time getNoFrameNextTime() override;
    Time getNextFrameTime() override;

private:
    using Queue = std::deque<RenderElement>;

    // Both with the mutex held.
    Time dueTime(const MediaFrame& frame) const;
    bool isReadyToRender(const MediaFrame& frame, const Time& t) const;
    void dropLateFrames(const Time& now);
    Queue::iterator chooseCandidate(const Time& t, bool& wasImmediate);
    MediaFramePtr present(Queue::iterator candidate, const Time& t);
    void applyStatus(Queue::iterator candidate);

    // Posted work, on the reactor thread.
    void onFrameRendered(const Time& timestamp, uint32_t sessionId);
    void reportMediaStatus(mediastat::MediaStatus status, const Time& nextTime);
    void unblockSource();
    RenderHandler* handler();

    const std::shared_ptr<Reactor> reactor_;
    const std::weak_ptr<VideoDisplay> display_;
    // Set by host threads while the reactor thread reads it.
    std::atomic<int64_t> maxRenderDelay_{0};
    AsyncHandle token_;

    std::mutex mutex_;
    std::shared_ptr<RenderClock> renderClock_;
    Queue renderQueue_;
    bool nextImmediate_ = false;
    MediaFramePtr curFrame_;
    mediastat::MediaStatus noFrameStatus_ = mediastat::Idle;
    Time noFrameNext_;
    RenderHandler* renderHandler_ = nullptr;
    bool blockedSource_ = false;
    Time lastLoggedTimestamp_;
    std::string logTag_;
};

}  // namespace quorvel
