// The multi-stream player: live mode, speed changes and the catch-up from recorded to live.
#include "playback/player/multi_video_player.h"

#include <cmath>

#include "foundation/base/time_provider.h"
#include "foundation/log/logger.h"

namespace quorvel {

namespace {

const Logger kLog("multivideoplayer");

}  // namespace

// Clearing the flag matters as much as cancelling the timer: a determineLiveCatchup() already
// posted to the reactor still runs, sees the flag down and returns without switching.
void MultiVideoPlayer::endCatchUp() {
    liveTransitionInProgress_ = false;
    liveCatchupTimer_.cancel();
}

// Ends a catch-up even when the mode stays the same; listeners are notified only when it changes.
void MultiVideoPlayer::switchLive(bool live) {
    endCatchUp();
    if (live_ == live) {
        return;
    }
    // Live runs at 1.0 on a cleared clock. When leaving live, this method does not touch the
    // clock's time or speed itself.
    if (live) {
        clock_->clear();
        clock_->setSpeed(1.0);
    }
    live_ = live;
    timingManager_->setLiveMode(live);
    for (StreamState& stream : streams_) {
        stream.controller->setLive(live);
    }
    notifyStateChanged();
}

void MultiVideoPlayer::startLive() {
    logf(kLog, log::Debug, "Starting live");
    // The replaced operation hears false before any stream is stopped; what is left of it, such as
    // a pending resume, is then wiped.
    supersedePending();
    operation_ = Operation{};
    endCatchUp();
    for (StreamState& stream : streams_) {
        stream.controller->stop();
        stream.seeking = false;
    }
    if (!live_) {
        clock_->clear();
        clock_->setSpeed(1.0);
    }
    live_ = true;
    timingManager_->setLiveMode(true);
    for (StreamState& stream : streams_) {
        stream.controller->setLive(true);
    }
    forceIframes_ = false;
    speedCheckTimer_.cancel();
    speedMonitor_.reset();
    for (StreamState& stream : streams_) {
        stream.controller->startLive();
        stream.controller->setForceIframes(false);
    }
    state_ = Started;
}

void MultiVideoPlayer::setSpeed(double speed) {
    // Live ignores 1.0 and faster. Anything slower, negative speeds included, leaves live before
    // the speed is applied.
    if (live_) {
        if (speed >= 1.0) {
            speedCheckTimer_.cancel();
            speedMonitor_.reset();
            return;
        }
        switchLive(false);
    }
    if (speed <= 1.0) {
        endCatchUp();
    }
    forceIframes_ = false;
    clock_->setSpeed(speed);
    applyPlaybackSettings();
    // Still catching up means the speed is above 1.0, and the switch time has to follow the new
    // rate.
    if (liveTransitionInProgress_) {
        catchUpTime_ = calculateLiveCatchupTime();
    }
}

void MultiVideoPlayer::onLiveStatus(StreamController&, const LiveStatus& status) {
    if (!status.isLive || live_ || clock_->isPaused() || clock_->getSpeed() < 1.0) {
        return;
    }
    if (clock_->getSpeed() == 1.0) {
        // Posted rather than called, so the mode does not change inside the caller's status
        // report.
        reactor_->post(livenessToken_, [this] { switchLive(true); });
        return;
    }
    if (liveTransitionInProgress_) {
        return;
    }
    liveTransitionInProgress_ = true;
    liveSampleTime_ = status.liveTime;
    catchUpTime_ = calculateLiveCatchupTime();
    reactor_->post(livenessToken_, [this] { determineLiveCatchup(); });
}

// Returns the wall time at which the clock meets the moving live edge. At 4.0 and 12 s behind, the
// clock shows the sampled live time after 3 s; live has moved on 3 s by then, which takes 3 / (4 -
// 1) = 1 s more, so the result is 4 s ahead. Needs a speed above 1.0, which both callers ensure.
Time MultiVideoPlayer::calculateLiveCatchupTime() {
    const Time liveTime =
        liveSampleTime_.isValid() ? liveSampleTime_ : reactor_->timeProvider()->now();
    const Time liveSampleRenderTime = clock_->toClockTime(liveTime);
    const Duration renderDiff = liveSampleRenderTime - liveTime;
    const double speed = clock_->getSpeed();
    Duration renderCatchUpDiff;
    if (speed - 1.0 > 0) {
        renderCatchUpDiff = Duration(static_cast<int64_t>(
            std::trunc(static_cast<double>(renderDiff.totalMicroseconds()) / (speed - 1.0))));
    } else {
        logf(kLog, log::Error, "calculateLiveCatchupTime() called with invalid renderSpeed %d",
             speed);
    }
    const Time renderCatchUpTime = liveSampleRenderTime + renderCatchUpDiff;
    logf(kLog, log::Debug,
         "Catching up to live, liveTime: %s, liveSampleRenderTime: %s, renderDiff %s, "
         "renderCatchUpDiff: %s, renderCatchUpTime %s",
         liveTime.toString(), liveSampleRenderTime.toString(), renderDiff.toString(),
         renderCatchUpDiff.toString(), renderCatchUpTime.toString());
    return renderCatchUpTime;
}

void MultiVideoPlayer::determineLiveCatchup() {
    if (!liveTransitionInProgress_) {
        logf(kLog, log::Debug, "determineLiveCatchup() called when not liveTransitionInProgress");
        return;
    }
    // Looks again after a period while the meeting point is further away than that; otherwise
    // switches now, up to one period early.
    if (reactor_->timeProvider()->now() + kCatchUpCheckPeriod < catchUpTime_) {
        liveCatchupTimer_.start(
            kCatchUpCheckPeriod, [this] { determineLiveCatchup(); }, false);
        return;
    }
    switchLive(true);
}

}  // namespace quorvel
