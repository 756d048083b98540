#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/media_types.h"
#include "foundation/base/time.h"
#include "playback/clock/render_clock.h"
#include "playback/timing/render_timing_strategy.h"
#include "playback/timing/track_reporters.h"

namespace quorvel {

class TimeProvider;

// Recorded playback: the clock is never moved ahead. A sample that arrives more than
// kMaxLateness after the moment it had to be there (its due time less its renderer's
// latency) pulls the clock back, against the playing direction, so that the sample is
// its renderer's latency of render time away. A clock that stands still (paused, or
// speed 0) makes no sample late. Reactor thread only. Made with make_shared: its
// reporters reach it through a weak pointer.
class NonLiveRenderTimingStrategy
    : public RenderTimingStrategy,
      public std::enable_shared_from_this<NonLiveRenderTimingStrategy> {
public:
    static constexpr Duration kMaxLateness = Duration::milliseconds(30);

    class NonLiveTrackReporter;

    NonLiveRenderTimingStrategy(std::shared_ptr<TimeProvider> timeProvider,
                                std::shared_ptr<RenderClock> clock);
    NonLiveRenderTimingStrategy(const NonLiveRenderTimingStrategy&) = delete;
    NonLiveRenderTimingStrategy& operator=(const NonLiveRenderTimingStrategy&) = delete;

    std::shared_ptr<RenderTimingReporter> getTrackReporter(uint64_t streamId, mtype::MediaType key,
                                                           const std::string& name) override;
    void removeTrackReporters(uint64_t streamId) override;

private:
    void frameReceived(const NonLiveTrackReporter& reporter, const Time& renderTime);

    const std::shared_ptr<TimeProvider> timeProvider_;
    const std::shared_ptr<RenderClock> clock_;
    TrackReporters<NonLiveTrackReporter> reporters_;
};

class NonLiveRenderTimingStrategy::NonLiveTrackReporter : public RenderTimingReporter {
public:
    NonLiveTrackReporter(std::weak_ptr<NonLiveRenderTimingStrategy> strategy, uint64_t streamId,
                         mtype::MediaType key, const std::string& name);

    void setActive(bool active) override { active_ = active; }
    void setMinBufferTime(const Duration& minBufferTime) override {
        minBufferTime_ = minBufferTime;
    }
    // The clean flag plays no part in recorded timing.
    void frameReceived(const Time& renderTime, bool clean) override;
    void frameDecoded(const Time& renderTime, bool iframe, const Duration& decodeTime) override {}

    uint64_t streamId() const { return streamId_; }
    mtype::MediaType key() const { return key_; }

private:
    friend class NonLiveRenderTimingStrategy;

    // Once the strategy is gone every report is ignored, also by reporters it had
    // already removed from its list.
    const std::weak_ptr<NonLiveRenderTimingStrategy> strategy_;
    const uint64_t streamId_;
    const mtype::MediaType key_;
    Duration minBufferTime_;
    bool active_ = true;
    const std::string tag_;
};

}  // namespace quorvel
