#include "playback/timing/live_render_timing_strategy.h"

#include <algorithm>
#include <utility>

#include "foundation/base/time_provider.h"
#include "foundation/log/logger.h"
#include "playback/timing/track_tag.h"

namespace quorvel {

namespace {

const Logger kLog("rendertiming");
const Logger kArrivalLog("moretiming");

// A paused clock, or one at speed 0, makes no sample due ("never"); a buffer measured
// against that would be nonsense and would drag the clock by it after a resume.
bool standsStill(const RenderClock& clock) {
    return clock.isPaused() || clock.getSpeed() == 0.0;
}

}  // namespace

LiveRenderTimingStrategy::LiveRenderTimingStrategy(std::shared_ptr<TimeProvider> timeProvider,
                                                   std::shared_ptr<RenderClock> clock)
    : timeProvider_(std::move(timeProvider)), clock_(std::move(clock)) {}

std::shared_ptr<RenderTimingReporter> LiveRenderTimingStrategy::getTrackReporter(
    uint64_t streamId, mtype::MediaType key, const std::string& name) {
    return reporters_.getOrMake(streamId, key, [&] {
        return std::make_shared<LiveTrackReporter>(weak_from_this(), streamId, key, name);
    });
}

void LiveRenderTimingStrategy::removeTrackReporters(uint64_t streamId) {
    reporters_.removeStream(streamId);
}

void LiveRenderTimingStrategy::frameReceived(LiveTrackReporter& reporter, const Time& renderTime,
                                             bool clean) {
    if (!clockStarted_) {
        clock_->setTime(renderTime);
        clockStarted_ = true;
    }
    if (standsStill(*clock_)) {
        return;
    }
    const Duration buffer = clock_->toClockTime(renderTime) - timeProvider_->now();
    logf(kArrivalLog, log::Debug, "%s Received frame %s, buffer time is %dms %s", reporter.tag_,
         renderTime, buffer.totalMilliseconds(), clean ? "(CLEAN)" : "");
    const Duration lateness = reporter.minBufferTime_ - buffer;
    if (reporter.key_ == mtype::Video) {
        reporter.reordered_ = reporter.reordered_ || renderTime < reporter.newestArrival_;
        reporter.newestArrival_ = std::max(reporter.newestArrival_, renderTime);
        if (!followsArrival(reporter, renderTime, clean, lateness)) {
            return;
        }
    } else if (lateness > kMaxFollowedLateness) {
        // Backlog of a stall: measuring it would drag the clock back into it.
        return;
    }
    reporter.lowestBuffer_ = std::min(reporter.lowestBuffer_, buffer);
    if (buffer < reporter.minBufferTime_ && reporter.key_ == mtype::Video) {
        logf(kArrivalLog, log::Debug,
             "%s Frame %s received %dms late, adjusting render clock immediately", reporter.tag_,
             renderTime, lateness.totalMilliseconds());
        // Just enough to leave this sample its renderer's latency.
        moveBackFor(renderTime, reporter.minBufferTime_);
    }
}

// Following a sample seconds late would replay everything the device sent after a
// stall at the pace it was recorded. Such samples are left to the renderer, which
// drops what is past due, until a key picture comes on time to start from.
bool LiveRenderTimingStrategy::followsArrival(LiveTrackReporter& reporter, const Time& renderTime,
                                              bool clean, Duration lateness) {
    if (!reporter.skipping_) {
        if (lateness <= kMaxFollowedLateness) {
            return true;
        }
        logf(kLog, log::Debug,
             "%s Frame %s received %dms late, too late to follow; waiting for a key picture",
             reporter.tag_, renderTime, lateness.totalMilliseconds());
        reporter.skipping_ = true;
        reporter.skippedKey_ = Time();
    }
    // The other units of a picture skipped already go with it.
    if (!clean || renderTime == reporter.skippedKey_) {
        return false;
    }
    // A backlog arrives faster than it plays: each key picture is markedly less late
    // than the one before, and the first on time is the live edge. A key picture
    // late by about as much as the one before means the stream now runs this late.
    const bool catchingUp =
        !reporter.skippedKey_.isValid() ||
        reporter.skippedKeyLateness_ - lateness >=
            Duration((renderTime - reporter.skippedKey_).totalMicroseconds() / 2);
    if (lateness > Duration(0) && catchingUp) {
        reporter.skippedKey_ = renderTime;
        reporter.skippedKeyLateness_ = lateness;
        return false;
    }
    logf(kLog, log::Debug, "%s Key picture %s received %dms late, following the stream again",
         reporter.tag_, renderTime, lateness.totalMilliseconds());
    reporter.skipping_ = false;
    reporter.resumeFrom_ = renderTime;
    return true;
}

void LiveRenderTimingStrategy::moveBackFor(const Time& renderTime, Duration spare) {
    const Duration move = (renderTime - spare) - clock_->getTime();
    clock_->advance(move);
    applyClockMove(move);
}

void LiveRenderTimingStrategy::frameDecoded(LiveTrackReporter& reporter, const Time& renderTime,
                                            bool iframe, const Duration& decodeTime) {
    logf(kLog, log::Spam, "%s Decoded frame %s, decode time is %dms, iframe=%s", reporter.tag_,
         renderTime, decodeTime.totalMilliseconds(), iframe ? 1 : 0);
    if (iframe && reporter.gopMaxDecodeTime_ != Duration(0)) {
        // A key frame closes the previous group of pictures.
        if (reporter.haveAvg_) {
            reporter.avgDecodeTime_ = Duration(
                (reporter.gopMaxDecodeTime_.totalMicroseconds() +
                 (kDecodeAverageWindow - 1) * reporter.avgDecodeTime_.totalMicroseconds()) /
                kDecodeAverageWindow);
        } else {
            reporter.avgDecodeTime_ = reporter.gopMaxDecodeTime_;
            reporter.haveAvg_ = true;
        }
        reporter.gopMaxDecodeTime_ = Duration(0);
    }
    reporter.gopMaxDecodeTime_ = std::max(reporter.gopMaxDecodeTime_, decodeTime);
    if (reporter.key_ == mtype::Video) {
        measureDecoded(reporter, renderTime);
        if (iframe) {
            checkUpdate();
        }
    }
}

// A decoder that reorders pictures hands each out only once the pictures after it
// in decode order have arrived, so a frame can leave it later than its sample's
// arrival promised. One already past due would be dropped by the renderer: the
// clock goes back to leave it the renderer's latency, as a late arrival does. A
// frame that is merely short of that latency is left to the update pass, so that
// the decoders' hiccups do not pile up on the latency.
void LiveRenderTimingStrategy::measureDecoded(LiveTrackReporter& reporter, const Time& renderTime) {
    if (!reporter.reordered_ || standsStill(*clock_) || reporter.skipping_) {
        return;
    }
    if (reporter.resumeFrom_.isValid()) {
        if (renderTime < reporter.resumeFrom_) {
            return;
        }
        reporter.resumeFrom_ = Time();
    }
    const Duration buffer = clock_->toClockTime(renderTime) - timeProvider_->now();
    reporter.lowestDecodedBuffer_ = std::min(reporter.lowestDecodedBuffer_, buffer);
    if (buffer < Duration(0)) {
        logf(kArrivalLog, log::Debug,
             "%s Frame %s decoded %dms past due, adjusting render clock immediately", reporter.tag_,
             renderTime, (-buffer).totalMilliseconds());
        moveBackFor(renderTime, reporter.minBufferTime_);
    }
}

void LiveRenderTimingStrategy::checkUpdate() {
    const Time now = timeProvider_->now();
    if (lastUpdate_.isValid() && now - lastUpdate_ < kUpdateInterval) {
        return;
    }
    logf(kLog, log::Debug, "Updating clock, current render time is %s", clock_->getTime());
    lastUpdate_ = now;
    updateClock();
}

void LiveRenderTimingStrategy::updateClock() {
    Duration lowest = Duration::max();
    Duration highest = Duration::min();
    bool contributed = false;
    for (const auto& reporter : reporters_) {
        if (!reporter->active_) {
            continue;
        }
        if (reporter->lowestBuffer_ == LiveTrackReporter::kNoBuffer) {
            reporter->lowestDecodedBuffer_ = LiveTrackReporter::kNoBuffer;
            continue;
        }
        Duration spare = reporter->lowestBuffer_ - reporter->avgDecodeTime_;
        logf(kLog, log::Debug, "%s lower buffer time is %dms (calc = %d, decode = %d)",
             reporter->tag_, spare.totalMilliseconds(), reporter->lowestBuffer_.totalMilliseconds(),
             reporter->avgDecodeTime_.totalMilliseconds());
        // What frames really had left once decoded, reordering included.
        if (reporter->lowestDecodedBuffer_ < spare) {
            spare = reporter->lowestDecodedBuffer_;
            logf(kLog, log::Debug, "%s lower buffer time when decoded is %dms", reporter->tag_,
                 spare.totalMilliseconds());
        }
        if (reporter->minBufferTime_ != Duration(0)) {
            logf(kLog, log::Debug, "%s using min. buffer time of %dms", reporter->tag_,
                 reporter->minBufferTime_.totalMilliseconds());
            spare -= reporter->minBufferTime_;
        }
        lowest = std::min(lowest, spare);
        highest = std::max(highest, spare);
        contributed = true;
        // The next pass judges only samples that arrive after this one.
        reporter->lowestBuffer_ = LiveTrackReporter::kNoBuffer;
        reporter->lowestDecodedBuffer_ = LiveTrackReporter::kNoBuffer;
    }
    if (!contributed) {
        return;
    }
    if (highest - lowest > kMaxBufferSpread) {
        logf(kLog, log::Debug, "Buffer time max = %dms, min = %dms, clamping min to %dms",
             highest.totalMilliseconds(), lowest.totalMilliseconds(),
             (highest - kMaxBufferSpread).totalMilliseconds());
        lowest = highest - kMaxBufferSpread;
    }
    const Duration adjustment(lowest.totalMicroseconds() / 4);
    logf(kLog, log::Debug, "Min. buffer time is %dms, adjusting clock by %dms",
         lowest.totalMilliseconds(), adjustment.totalMilliseconds());
    // Every contributing reporter's lowest buffer was cleared above, so the move has no
    // recorded buffer left to shift.
    clock_->advance(adjustment);
    logf(kLog, log::Debug, "After updating, render time is %s", clock_->getTime());
}

void LiveRenderTimingStrategy::applyClockMove(Duration move) {
    for (const auto& reporter : reporters_) {
        if (!reporter->active_) {
            continue;
        }
        for (Duration* lowest : {&reporter->lowestBuffer_, &reporter->lowestDecodedBuffer_}) {
            if (*lowest != LiveTrackReporter::kNoBuffer) {
                *lowest -= move;
            }
        }
    }
}

LiveRenderTimingStrategy::LiveTrackReporter::LiveTrackReporter(
    std::weak_ptr<LiveRenderTimingStrategy> strategy, uint64_t streamId, mtype::MediaType key,
    const std::string& name)
    : strategy_(std::move(strategy)),
      streamId_(streamId),
      key_(key),
      tag_(trackTag(name, streamId, key)) {}

void LiveRenderTimingStrategy::LiveTrackReporter::frameReceived(const Time& renderTime,
                                                                bool clean) {
    if (const auto strategy = strategy_.lock(); strategy && active_) {
        strategy->frameReceived(*this, renderTime, clean);
    }
}

void LiveRenderTimingStrategy::LiveTrackReporter::frameDecoded(const Time& renderTime, bool iframe,
                                                               const Duration& decodeTime) {
    if (const auto strategy = strategy_.lock(); strategy && active_) {
        strategy->frameDecoded(*this, renderTime, iframe, decodeTime);
    }
}

}  // namespace quorvel
