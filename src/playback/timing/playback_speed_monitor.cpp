/*
 * Measures how fast a render clock really advances against wall time. Each check compares both
 * clocks with the positions stored by the previous one and adds the quotient to a ring of the
 * latest measurements, from which the average and the ratio are computed on demand.
 */
#include "playback/timing/playback_speed_monitor.h"

#include <numeric>
#include <utility>

#include "foundation/base/time_provider.h"
#include "foundation/log/logger.h"

namespace quorvel {

namespace {

const Logger kLog("playspeedmon");

}  // namespace

PlaybackSpeedMonitor::PlaybackSpeedMonitor(std::shared_ptr<TimeProvider> timeProvider,
                                           std::shared_ptr<RenderClock> clock)
    : timeProvider_(std::move(timeProvider)), clock_(std::move(clock)), samples_(kWindow) {
    reset();
}

void PlaybackSpeedMonitor::check() {
    const Time render = clock_->getTime();
    const Time wall = timeProvider_->now();
    const Duration wallElapsed = wall - lastWallTime_;
    // Without wall time passing (a wall clock set back, or two checks at one instant)
    // there is no speed to measure.
    if (lastRenderTime_.isValid() && lastWallTime_.isValid() && wallElapsed > Duration(0)) {
        const double actual = static_cast<double>((render - lastRenderTime_).totalMicroseconds()) /
                              static_cast<double>(wallElapsed.totalMicroseconds());
        // Drops standstill and reverse progress, which would otherwise pull the average down.
        if (actual > 0) {
            samples_.push_back(actual);
            logf(kLog, log::Debug, "Actual Speed: %f, Average Speed: %f", actual,
                 getAverageSpeed());
        }
    }
    // Stored even when nothing was measured, so a paused stretch is not spread over the next
    // measurement.
    lastRenderTime_ = render;
    lastWallTime_ = wall;
}

double PlaybackSpeedMonitor::getAverageSpeed() const {
    if (samples_.empty()) {
        return 0.0;
    }
    return std::accumulate(samples_.begin(), samples_.end(), 0.0) /
           static_cast<double>(samples_.size());
}

double PlaybackSpeedMonitor::getSpeedRatio() const {
    // A few measurements say little, so a partly filled window reports the speed as met.
    if (samples_.size() < kWindow) {
        return 1.0;
    }
    return getAverageSpeed() / clock_->getSpeed();
}

void PlaybackSpeedMonitor::reset() {
    logf(kLog, log::Debug, "Reset");
    lastRenderTime_ = Time();
    lastWallTime_ = Time();
    samples_.clear();
}

}  // namespace quorvel
