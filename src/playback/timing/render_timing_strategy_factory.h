#pragma once

#include <memory>

#include "playback/clock/render_clock.h"
#include "playback/timing/render_timing_strategy.h"

namespace quorvel {

// Makes the strategy that steers one clock, live or recorded.
class RenderTimingStrategyFactory {
public:
    virtual ~RenderTimingStrategyFactory() = default;
    virtual std::shared_ptr<RenderTimingStrategy> create(std::shared_ptr<RenderClock> clock,
                                                         bool live) = 0;
};

}  // namespace quorvel
