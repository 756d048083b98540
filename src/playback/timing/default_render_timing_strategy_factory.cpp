/*
 * Makes a new render timing strategy at each call, choosing its type by the live flag; every
 * strategy gets the same time provider, while the reference to the clock is moved on to the new
 * object.
 */
#include "playback/timing/default_render_timing_strategy_factory.h"

#include <utility>

#include "playback/timing/live_render_timing_strategy.h"
#include "playback/timing/non_live_render_timing_strategy.h"

namespace quorvel {

DefaultRenderTimingStrategyFactory::DefaultRenderTimingStrategyFactory(
    std::shared_ptr<TimeProvider> timeProvider)
    : timeProvider_(std::move(timeProvider)) {}

std::shared_ptr<RenderTimingStrategy> DefaultRenderTimingStrategyFactory::create(
    std::shared_ptr<RenderClock> clock, bool live) {
    if (live) {
        return std::make_shared<LiveRenderTimingStrategy>(timeProvider_, std::move(clock));
    }
    return std::make_shared<NonLiveRenderTimingStrategy>(timeProvider_, std::move(clock));
}

}  // namespace quorvel
