#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "playback/timing/render_timing_manager.h"
#include "playback/timing/render_timing_strategy.h"
#include "playback/timing/render_timing_strategy_factory.h"

namespace quorvel {

class TimeProvider;

// Keeps recorded streams in step on one shared clock; in live mode each sync id gets a
// clock of its own, since live sources cannot be held to one time line. Each sync id
// has its own strategy, live or recorded, made on demand. The reporters it hands out
// forward to the current strategy's reporter and remember their settings, so a change
// of mode re-attaches them with the same minimum buffer time and active flag.
class SynchingRenderTimingManager : public RenderTimingManager {
public:
    SynchingRenderTimingManager(std::shared_ptr<TimeProvider> timeProvider,
                                std::shared_ptr<RenderTimingStrategyFactory> strategyFactory);

    std::shared_ptr<RenderClock> getRenderClock() override;
    std::shared_ptr<RenderClock> getRenderClock(uint32_t syncId) override;
    std::shared_ptr<RenderTimingReporter> getTrackReporter(uint64_t streamId, mtype::MediaType key,
                                                           uint32_t syncId,
                                                           const std::string& name) override;
    void removeStream(uint64_t streamId, uint32_t syncId) override;
    void resetTiming(uint32_t syncId) override;
    void setLiveMode(bool live) override;
    void reset() override;

private:
    struct SyncMapEntry {
        std::shared_ptr<RenderClock> clock;
        std::shared_ptr<RenderTimingStrategy> strategy;
    };

    class ForwardingTimingReporter : public RenderTimingReporter {
    public:
        ForwardingTimingReporter(uint64_t streamId, mtype::MediaType key, uint32_t syncId,
                                 const std::string& name,
                                 std::shared_ptr<RenderTimingReporter> target);

        void setActive(bool active) override;
        void setMinBufferTime(const Duration& minBufferTime) override;
        void frameReceived(const Time& renderTime, bool clean) override;
        void frameDecoded(const Time& renderTime, bool iframe, const Duration& decodeTime) override;

        // Hands the remembered settings to the new target, minimum buffer time first.
        void attach(std::shared_ptr<RenderTimingReporter> target);
        void detach() { target_.reset(); }

        uint64_t streamId() const { return streamId_; }
        mtype::MediaType key() const { return key_; }
        uint32_t syncId() const { return syncId_; }
        const std::string& name() const { return name_; }

    private:
        const uint64_t streamId_;
        const mtype::MediaType key_;
        const uint32_t syncId_;
        const std::string name_;
        std::shared_ptr<RenderTimingReporter> target_;
        Duration minBufferTime_;
        bool active_ = true;
    };

    SyncMapEntry& entryOf(uint32_t syncId);

    const std::shared_ptr<TimeProvider> timeProvider_;
    const std::shared_ptr<RenderTimingStrategyFactory> strategyFactory_;
    const std::shared_ptr<RenderClock> sharedClock_;
    std::map<uint32_t, SyncMapEntry> syncMap_;
    bool liveMode_ = false;
    std::vector<std::shared_ptr<ForwardingTimingReporter>> reporters_;
};

}  // namespace quorvel
