#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/base/time.h"
#include "playback/render/renderer.h"
#include "present/video/render_frame_source.h"

namespace quorvel {

class TimeProvider;
class VideoRenderer;

// Sits between one stream's video renderer and its display and watches what it
// is given and what is shown: the render controller renders through it, the
// display pulls through it. It counts the frames shown, those shown late, and those
// the renderer took but never showed (found as each shown frame passes them), and
// keeps the newest shown frame's offset from its due time and from its stamp.
//
// Reactor thread only: the headless display pulls on the reactor, as the render
// controller renders.
class FrameWatch final : public Renderer, public RenderFrameSource {
public:
    // Two missed pulls of the headless display.
    static constexpr Duration kLateAfter = Duration::milliseconds(20);
    // Frames taken and not yet shown or passed; a renderer holds a handful, so an
    // overflow means frames were cleared away unseen, and they count as dropped.
    static constexpr std::size_t kMaxWaiting = 64;
    // Offsets from the due time kept for percentiles; later ones are not kept.
    static constexpr std::size_t kMaxOffsets = 1 << 18;

    struct Counts {
        uint64_t shown = 0;
        uint64_t late = 0;
        uint64_t dropped = 0;
    };

    // Called with each frame as it is shown, after it was counted.
    using ShownObserver = std::function<void(const MediaFrame&)>;

    FrameWatch(std::shared_ptr<TimeProvider> timeProvider, std::shared_ptr<VideoRenderer> renderer);

    void setShownObserver(ShownObserver observer) { shownObserver_ = std::move(observer); }

    const Counts& counts() const { return counts_; }
    // The stamps of the frames shown first and last; 0 before any.
    Time firstShownStamp() const { return firstShownStamp_; }
    Time lastShownStamp() const { return lastShownStamp_; }
    // Wall time at the last showing less the shown frame's stamp; 0 before any.
    Duration lastStampAge() const { return lastStampAge_; }
    // The same over every frame shown; 0 before any.
    Duration meanStampAge() const {
        return counts_.shown > 0 ? Duration(stampAgeSum_.totalMicroseconds() /
                                            static_cast<int64_t>(counts_.shown))
                                 : Duration();
    }
    // |shown - due| of each frame shown on a clock, in showing order.
    const std::vector<Duration>& dueOffsets() const { return dueOffsets_; }
    const std::shared_ptr<RenderClock>& renderClock() const { return clock_; }

    // Renderer, forwarded.
    void writeDiagnostics(JsonBuilder& builder) override;
    void clear() override;
    void setRenderHandler(RenderHandler* handler) override;
    void clearRenderHandler() override;
    void setRenderClock(const std::shared_ptr<RenderClock>& clock) override;
    void clearRenderClock() override;
    bool render(const RenderElement& element, bool immediate) override;
    void setEnabled(bool enabled) override;
    Time getCurrentTime() override;
    Duration getRenderLatency() override;
    void onClockChanged() override;
    void setLogTag(const std::string& tag) override;

    // RenderFrameSource, forwarded.
    MediaFramePtr getFrame(const Time& t) override;
    mediastat::MediaStatus getMediaStatus() override;
    Time getNoFrameNextTime() override;
    Time getNextFrameTime() override;

private:
    // A frame is known by its session and stamp: frames are pooled, so an address
    // can come back for another frame.
    using FrameKey = std::pair<uint32_t, Time>;

    void noteShown(const MediaFrame& frame, const Time& now);

    const std::shared_ptr<TimeProvider> timeProvider_;
    const std::shared_ptr<VideoRenderer> renderer_;
    std::shared_ptr<RenderClock> clock_;
    std::deque<FrameKey> waiting_;
    Counts counts_;
    Time firstShownStamp_;
    Time lastShownStamp_;
    Duration lastStampAge_;
    Duration stampAgeSum_;
    std::vector<Duration> dueOffsets_;
    ShownObserver shownObserver_;
};

}  // namespace quorvel
