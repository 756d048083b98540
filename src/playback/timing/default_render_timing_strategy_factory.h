#pragma once

#include <memory>

#include "playback/timing/render_timing_strategy_factory.h"

namespace quorvel {

class TimeProvider;

// Live playback gets a LiveRenderTimingStrategy, recorded playback a
// NonLiveRenderTimingStrategy, both over the factory's wall clock.
class DefaultRenderTimingStrategyFactory : public RenderTimingStrategyFactory {
public:
    explicit DefaultRenderTimingStrategyFactory(std::shared_ptr<TimeProvider> timeProvider);
    std::shared_ptr<RenderTimingStrategy> create(std::shared_ptr<RenderClock> clock,
                                                 bool live) override;

private:
    const std::shared_ptr<TimeProvider> timeProvider_;
};

}  // namespace quorvel
