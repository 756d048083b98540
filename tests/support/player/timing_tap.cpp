/*
 * Stands in front of a RenderTimingManager and notes the newest video render time received for
 * each sync id, passing the calls on to the target. Video tracks get a TapReporter wrapped around
 * the target's reporter; other tracks get the target's own. The tap and its reporters share one
 * map of newest times, which newestReceived() reads and the timing resets clear.
 */
#include "tests/support/player/timing_tap.h"

#include <algorithm>
#include <utility>

namespace quorvel {

// Shares ownership of the map, so a reporter still held by a track after the TimingTap is gone
// writes to a live map.
class TimingTap::TapReporter final : public RenderTimingReporter {
public:
    TapReporter(std::shared_ptr<RenderTimingReporter> target,
                std::shared_ptr<std::map<uint32_t, Time>> newest, uint32_t syncId)
        : target_(std::move(target)), newest_(std::move(newest)), syncId_(syncId) {}

    void setActive(bool active) override { target_->setActive(active); }
    void setMinBufferTime(const Duration& minBufferTime) override {
        target_->setMinBufferTime(minBufferTime);
    }
    void frameReceived(const Time& renderTime, bool clean) override {
        // Looked up on every frame, not kept as a reference, because resets erase entries; the
        // lookup makes the entry again when needed.
        Time& newest = (*newest_)[syncId_];
        // Frames may come out of display order, so only a later time counts: 80 ms followed by 40
        // ms leaves 80 ms.
        if (renderTime > newest) {
            newest = renderTime;
        }
        target_->frameReceived(renderTime, clean);
    }
    void frameDecoded(const Time& renderTime, bool iframe, const Duration& decodeTime) override {
        target_->frameDecoded(renderTime, iframe, decodeTime);
    }

private:
    const std::shared_ptr<RenderTimingReporter> target_;
    const std::shared_ptr<std::map<uint32_t, Time>> newest_;
    const uint32_t syncId_;
};

TimingTap::TimingTap(std::shared_ptr<RenderTimingManager> target)
    : target_(std::move(target)), newest_(std::make_shared<std::map<uint32_t, Time>>()) {}

Time TimingTap::newestReceived(uint32_t syncId) const {
    const auto found = newest_->find(syncId);
    // An invalid Time stands for nothing received since the last reset; PlayerCamera::figures()
    // tests for it.
    return found != newest_->end() ? found->second : Time();
}

std::shared_ptr<RenderClock> TimingTap::getRenderClock() {
    return target_->getRenderClock();
}

std::shared_ptr<RenderClock> TimingTap::getRenderClock(uint32_t syncId) {
    return target_->getRenderClock(syncId);
}

std::shared_ptr<RenderTimingReporter> TimingTap::getTrackReporter(uint64_t streamId,
                                                                  mtype::MediaType key,
                                                                  uint32_t syncId,
                                                                  const std::string& name) {
    auto reporter = target_->getTrackReporter(streamId, key, syncId, name);
    if (key != mtype::Video) {
        return reporter;
    }
    // When the target returns a reporter it gave before, the caller gets the same tap again
    // instead of a second one around it.
    for (const Tapped& entry : tapped_) {
        if (entry.target == reporter) {
            return entry.tap;
        }
    }
    auto tap = std::make_shared<TapReporter>(reporter, newest_, syncId);
    tapped_.push_back(Tapped{streamId, std::move(reporter), tap});
    return tap;
}

void TimingTap::removeStream(uint64_t streamId, uint32_t syncId) {
    // Drops the taps of this stream only. The newest time stays, as it is kept by sync id and not
    // by stream.
    std::erase_if(tapped_, [streamId](const Tapped& entry) { return entry.streamId == streamId; });
    target_->removeStream(streamId, syncId);
}

// A new time line: what was received on the old one says nothing about it.
void TimingTap::resetTiming(uint32_t syncId) {
    newest_->erase(syncId);
    target_->resetTiming(syncId);
}

void TimingTap::setLiveMode(bool live) {
    // A mode change affects all sync ids, so the whole map is emptied, where resetTiming() erases
    // one entry.
    newest_->clear();
    target_->setLiveMode(live);
}

void TimingTap::reset() {
    newest_->clear();
    target_->reset();
}

}  // namespace quorvel
