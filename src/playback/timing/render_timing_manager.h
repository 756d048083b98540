#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "clients/pipeline/render_timing_reporter.h"
#include "foundation/base/media_types.h"
#include "playback/clock/render_clock.h"

namespace quorvel {

// The timing of one playback group: which render clock each stream plays on (keyed by
// its sync id) and the reporter through which each of its tracks reports. Reactor
// thread only; the clocks it hands out may be read from any thread.
class RenderTimingManager {
public:
    virtual ~RenderTimingManager() = default;
    // The group's own clock, shared by every sync id outside live mode.
    virtual std::shared_ptr<RenderClock> getRenderClock() = 0;
    virtual std::shared_ptr<RenderClock> getRenderClock(uint32_t syncId) = 0;
    // One reporter per stream and media type, kept across changes of live mode.
    virtual std::shared_ptr<RenderTimingReporter> getTrackReporter(uint64_t streamId,
                                                                   mtype::MediaType key,
                                                                   uint32_t syncId,
                                                                   const std::string& name) = 0;
    virtual void removeStream(uint64_t streamId, uint32_t syncId) = 0;
    // Drops the sync id's clock and strategy; the next request makes fresh ones.
    virtual void resetTiming(uint32_t syncId) = 0;
    virtual void setLiveMode(bool live) = 0;
    // Back to recorded mode with no clocks or strategies; the reporters stay but drop
    // frame reports until a change of live mode attaches them again.
    virtual void reset() = 0;
};

}  // namespace quorvel
