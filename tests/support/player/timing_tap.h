#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "playback/timing/render_timing_manager.h"

namespace quorvel {

// Stands in front of a playback group's timing manager and hands out reporters
// that pass every report on, noting for each sync id the stamp of the newest
// video sample received: how far that runs ahead of the picture on screen is the
// media the stream holds in its buffers. Its users hold reporters weakly, so
// the tap keeps each until its stream is removed. Reactor thread only.
class TimingTap final : public RenderTimingManager {
public:
    explicit TimingTap(std::shared_ptr<RenderTimingManager> target);

    // 0 until a video sample of the sync id arrived.
    Time newestReceived(uint32_t syncId) const;

    std::shared_ptr<RenderClock> getRenderClock() override;
    std::shared_ptr<RenderClock> getRenderClock(uint32_t syncId) override;
    std::shared_ptr<RenderTimingReporter> getTrackReporter(uint64_t streamId, mtype::MediaType key,
                                                           uint32_t syncId,
                                                           const std::string& name) override;
    void removeStream(uint64_t streamId, uint32_t syncId) override;
    void resetTiming(uint32_t syncId) override;
    void setLiveMode(bool live) override;
    void reset() override;

private:
    class TapReporter;
    struct Tapped {
        uint64_t streamId;
        std::shared_ptr<RenderTimingReporter> target;
        std::shared_ptr<TapReporter> tap;
    };

    const std::shared_ptr<RenderTimingManager> target_;
    std::vector<Tapped> tapped_;
    // Shared with the reporters, which may outlive the tap.
    const std::shared_ptr<std::map<uint32_t, Time>> newest_;
};

}  // namespace quorvel
