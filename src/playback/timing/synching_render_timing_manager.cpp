/*
 * Pairs a clock with a strategy for each sync id on first request, and puts a forwarding reporter
 * between each track and its strategy. Reports pass from the track through that reporter to the
 * strategy's own, which steers the clock. A change of live mode drops the pairs and walks the
 * reporter list, making new pairs and attaching the reporters to them, so tracks go on using the
 * pointer they hold. Nothing here locks, so calls must stay on one thread.
 */
#include "playback/timing/synching_render_timing_manager.h"

#include <algorithm>
#include <utility>

#include "foundation/log/logger.h"

namespace quorvel {

namespace {

const Logger kLog("rendertiming");

}  // namespace

// The shared clock is built from the member timeProvider_, since the parameter has been moved from
// by then; timeProvider_ must therefore stay declared before sharedClock_.
SynchingRenderTimingManager::SynchingRenderTimingManager(
    std::shared_ptr<TimeProvider> timeProvider,
    std::shared_ptr<RenderTimingStrategyFactory> strategyFactory)
    : timeProvider_(std::move(timeProvider)),
      strategyFactory_(std::move(strategyFactory)),
      sharedClock_(std::make_shared<RenderClock>(timeProvider_)) {}

std::shared_ptr<RenderClock> SynchingRenderTimingManager::getRenderClock() {
    return sharedClock_;
}

std::shared_ptr<RenderClock> SynchingRenderTimingManager::getRenderClock(uint32_t syncId) {
    return entryOf(syncId).clock;
}

std::shared_ptr<RenderTimingReporter> SynchingRenderTimingManager::getTrackReporter(
    uint64_t streamId, mtype::MediaType key, uint32_t syncId, const std::string& name) {
    // A stream's track keeps its reporter even when asked for under another sync id.
    const auto found = std::find_if(reporters_.begin(), reporters_.end(), [&](const auto& r) {
        return r->streamId() == streamId && r->key() == key;
    });
    if (found != reporters_.end()) {
        logf(kLog, log::Debug, "%p: getTrackReporter(%u, %s, %u, %s) - using existing",
             static_cast<const void*>(this), streamId, key, syncId, name);
        // Returning before entryOf() means that the other sync id gains no clock or strategy from
        // this request.
        return *found;
    }
    logf(kLog, log::Debug, "%p: getTrackReporter(%u, %s, %u, %s) - creating new",
         static_cast<const void*>(this), streamId, key, syncId, name);
    reporters_.push_back(std::make_shared<ForwardingTimingReporter>(
        streamId, key, syncId, name,
        entryOf(syncId).strategy->getTrackReporter(streamId, key, name)));
    return reporters_.back();
}

void SynchingRenderTimingManager::removeStream(uint64_t streamId, uint32_t syncId) {
    const auto entry = syncMap_.find(syncId);
    if (entry == syncMap_.end()) {
        logf(kLog, log::Debug, "%p: removeStream(%u, %u) - sync ID not found",
             static_cast<const void*>(this), streamId, syncId);
        return;
    }
    logf(kLog, log::Debug, "%p: removeStream(%u, %u)", static_cast<const void*>(this), streamId,
         syncId);
    entry->second.strategy->removeTrackReporters(streamId);
    // Both ids must match, so a reporter made under sync id 3 survives removeStream(1, 4),
    // although the strategy of 4 is told to forget stream 1.
    std::erase_if(reporters_, [&](const auto& r) {
        return r->streamId() == streamId && r->syncId() == syncId;
    });
}

void SynchingRenderTimingManager::resetTiming(uint32_t syncId) {
    logf(kLog, log::Debug, "%p: resetTiming(%u)", static_cast<const void*>(this), syncId);
    syncMap_.erase(syncId);
}

void SynchingRenderTimingManager::setLiveMode(bool live) {
    if (live == liveMode_) {
        return;
    }
    logf(kLog, log::Debug, "%p: setLiveMode(%s)", static_cast<const void*>(this), live ? 1 : 0);
    // Set before the loop, since entryOf() reads the flag to choose clock and strategy; the map
    // must be empty by then too, or the old entries would be found again.
    liveMode_ = live;
    syncMap_.clear();
    // In creation order, so the new strategies see their tracks in the same order.
    for (const auto& reporter : reporters_) {
        reporter->attach(entryOf(reporter->syncId())
                             .strategy->getTrackReporter(reporter->streamId(), reporter->key(),
                                                         reporter->name()));
    }
}

void SynchingRenderTimingManager::reset() {
    logf(kLog, log::Debug, "%p: reset", static_cast<const void*>(this));
    // Set directly, because setLiveMode() would attach the reporters to new strategies at once.
    liveMode_ = false;
    syncMap_.clear();
    for (const auto& reporter : reporters_) {
        reporter->detach();
    }
}

// The returned reference stays valid while other sync ids are added, since std::map does not move
// its nodes, but not once this entry is erased.
SynchingRenderTimingManager::SyncMapEntry& SynchingRenderTimingManager::entryOf(uint32_t syncId) {
    auto entry = syncMap_.find(syncId);
    if (entry == syncMap_.end()) {
        auto clock = liveMode_ ? std::make_shared<RenderClock>(timeProvider_) : sharedClock_;
        auto strategy = strategyFactory_->create(clock, liveMode_);
        entry = syncMap_.emplace(syncId, SyncMapEntry{std::move(clock), std::move(strategy)}).first;
    }
    return entry->second;
}

SynchingRenderTimingManager::ForwardingTimingReporter::ForwardingTimingReporter(
    uint64_t streamId, mtype::MediaType key, uint32_t syncId, const std::string& name,
    std::shared_ptr<RenderTimingReporter> target)
    : streamId_(streamId), key_(key), syncId_(syncId), name_(name), target_(std::move(target)) {}

// The flag is stored even without a target, so a setting made while detached reaches the next one
// through attach().
void SynchingRenderTimingManager::ForwardingTimingReporter::setActive(bool active) {
    active_ = active;
    if (target_) {
        target_->setActive(active);
    }
}

void SynchingRenderTimingManager::ForwardingTimingReporter::setMinBufferTime(
    const Duration& minBufferTime) {
    minBufferTime_ = minBufferTime;
    if (target_) {
        target_->setMinBufferTime(minBufferTime);
    }
}

void SynchingRenderTimingManager::ForwardingTimingReporter::frameReceived(const Time& renderTime,
                                                                          bool clean) {
    // Unlike the settings, frames are not remembered: those reported while detached are lost.
    if (target_) {
        target_->frameReceived(renderTime, clean);
    }
}

void SynchingRenderTimingManager::ForwardingTimingReporter::frameDecoded(
    const Time& renderTime, bool iframe, const Duration& decodeTime) {
    if (target_) {
        target_->frameDecoded(renderTime, iframe, decodeTime);
    }
}

void SynchingRenderTimingManager::ForwardingTimingReporter::attach(
    std::shared_ptr<RenderTimingReporter> target) {
    // Needs a non-null target, as it is called at once; detach() is the way to have none.
    target_ = std::move(target);
    target_->setMinBufferTime(minBufferTime_);
    target_->setActive(active_);
}

}  // namespace quorvel
