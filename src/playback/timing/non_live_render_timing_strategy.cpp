#include "playback/timing/non_live_render_timing_strategy.h"

#include <algorithm>
#include <utility>

#include "foundation/base/time_provider.h"
#include "foundation/log/logger.h"
#include "playback/timing/track_tag.h"

namespace quorvel {

namespace {

const Logger kLog("rendertiming");

// Whether `target` lies behind `current` for a clock playing in that direction.
bool isBehind(const Time& target, const Time& current, bool reversed) {
    return reversed ? target > current : target < current;
}

}  // namespace

NonLiveRenderTimingStrategy::NonLiveRenderTimingStrategy(std::shared_ptr<TimeProvider> timeProvider,
                                                         std::shared_ptr<RenderClock> clock)
    : timeProvider_(std::move(timeProvider)), clock_(std::move(clock)) {}

std::shared_ptr<RenderTimingReporter> NonLiveRenderTimingStrategy::getTrackReporter(
    uint64_t streamId, mtype::MediaType key, const std::string& name) {
    return reporters_.getOrMake(streamId, key, [&] {
        return std::make_shared<NonLiveTrackReporter>(weak_from_this(), streamId, key, name);
    });
}

void NonLiveRenderTimingStrategy::removeTrackReporters(uint64_t streamId) {
    reporters_.removeStream(streamId);
}

void NonLiveRenderTimingStrategy::frameReceived(const NonLiveTrackReporter& reporter,
                                                const Time& renderTime) {
    if (!clock_) {
        return;
    }
    const Duration minBuffer = reporter.minBufferTime_;
    // A clock that stands still answers "never"; that deadline has no lateness.
    const bool standsStill = clock_->isPaused() || clock_->getSpeed() == 0.0;
    const Time due = clock_->toClockTime(renderTime);
    const Duration lateness = timeProvider_->now() - (due - minBuffer);
    if (standsStill || lateness <= kMaxLateness) {
        logf(kLog, log::Debug, "%s Frame %s received on time; render time is %s", reporter.tag_,
             renderTime, clock_->getTime());
        return;
    }
    const bool reversed = clock_->isReversed();
    const Time target = reversed ? renderTime + minBuffer : renderTime - minBuffer;
    const Time current = clock_->getTime();
    // Above speed 1 the latency spans more render time than the target leaves; a clock
    // already behind the target stays, since moving it would only make things later.
    // A clock that was never set is simply set.
    if (due.isValid() && !isBehind(target, current, reversed)) {
        logf(kLog, log::Debug,
             "%s Frame %s received %ums late; render time %s is already behind %s", reporter.tag_,
             renderTime, lateness.totalMilliseconds(), current, target);
        return;
    }
    logf(kLog, log::Debug,
         "%s Frame %s received %ums late; render time is %s - pulling clock back to %s",
         reporter.tag_, renderTime, lateness.totalMilliseconds(), current, target);
    clock_->setTime(target);
}

NonLiveRenderTimingStrategy::NonLiveTrackReporter::NonLiveTrackReporter(
    std::weak_ptr<NonLiveRenderTimingStrategy> strategy, uint64_t streamId, mtype::MediaType key,
    const std::string& name)
    : strategy_(std::move(strategy)),
      streamId_(streamId),
      key_(key),
      tag_(trackTag(name, streamId, key)) {}

void NonLiveRenderTimingStrategy::NonLiveTrackReporter::frameReceived(const Time& renderTime,
                                                                      bool clean) {
    if (const auto strategy = strategy_.lock(); strategy && active_) {
        strategy->frameReceived(*this, renderTime);
    }
}

}  // namespace quorvel
