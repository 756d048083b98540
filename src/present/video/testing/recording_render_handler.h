#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "playback/render/render_handler.h"

namespace quorvel::testing {

// A render controller's side as the video renderer's tests see it: records every
// report and runs `onUnblock` (the controller's re-offer) from unblockRender.
class RecordingRenderHandler final : public RenderHandler {
public:
    struct Rendered {
        Time renderedAt;
        Time frameTime;
        uint32_t sessionId;
    };
    struct Status {
        mediastat::MediaStatus status;
        Time nextTime;
    };

    std::function<void()> onUnblock;

    int unblockCount() const;
    std::vector<Rendered> rendered() const;
    std::vector<Status> statuses() const;

    void unblockRender() override;
    void onFrameRendered(const Time& renderedAt, const Time& frameTime,
                         uint32_t sessionId) override;
    void onMediaStatus(mediastat::MediaStatus status, const Time& nextTime) override;

private:
    mutable std::mutex mutex_;
    int unblockCount_ = 0;
    std::vector<Rendered> rendered_;
    std::vector<Status> statuses_;
};

}  // namespace quorvel::testing
