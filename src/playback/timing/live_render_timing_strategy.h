#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/media_types.h"
#include "foundation/base/time.h"
#include "playback/clock/render_clock.h"
#include "playback/timing/render_timing_strategy.h"
#include "playback/timing/track_reporters.h"

namespace quorvel {

class TimeProvider;

// Keeps live playback as close to the live edge as the network and the decoders
// allow. The first sample of any track starts the clock at its own time; a video
// sample that arrives with less than its renderer's latency to spare moves the clock
// back at once to leave it that latency; and on a video key frame, at most once per
// update interval, the clock moves a quarter of the way by the smallest spare buffer
// seen across the tracks.
//
// A video track whose samples arrive out of order (B-frames sent after the later
// picture they refer to) is also judged as its frames leave the decoder, which
// holds pictures back to put them in display order: only there is such a picture's
// real headroom known. A frame that leaves it past due moves the clock back at once
// to leave it the renderer's latency, and the update pass counts the smallest
// buffer frames had once decoded. Tracks in display order keep judging arrivals
// alone, so that a slow decode there costs a picture, not latency.
//
// A video sample more than kMaxFollowedLateness late (a stall, then the backlog) is
// not followed: its track stops judging samples until a key picture arrives on
// time, and frames before that key picture are left to the renderer to drop, so the
// view returns to the live edge instead of playing the backlog. A late key picture
// that is not markedly less late than the one before means the stream now really
// runs that late, and it is followed.
// Reactor thread only. Made with make_shared: its reporters reach it through a weak
// pointer.
class LiveRenderTimingStrategy : public RenderTimingStrategy,
                                 public std::enable_shared_from_this<LiveRenderTimingStrategy> {
public:
    static constexpr Duration kUpdateInterval = Duration::seconds(4);
    // The most a poorly buffered track may hold the clock back behind the best one.
    static constexpr Duration kMaxBufferSpread = Duration::milliseconds(250);
    // Weight of the running average of the per-group decode maxima.
    static constexpr int64_t kDecodeAverageWindow = 6;
    // The most a video sample may be late and still be followed by the clock.
    static constexpr Duration kMaxFollowedLateness = Duration::seconds(1);

    class LiveTrackReporter;

    LiveRenderTimingStrategy(std::shared_ptr<TimeProvider> timeProvider,
                             std::shared_ptr<RenderClock> clock);
    LiveRenderTimingStrategy(const LiveRenderTimingStrategy&) = delete;
    LiveRenderTimingStrategy& operator=(const LiveRenderTimingStrategy&) = delete;

    std::shared_ptr<RenderTimingReporter> getTrackReporter(uint64_t streamId, mtype::MediaType key,
                                                           const std::string& name) override;
    void removeTrackReporters(uint64_t streamId) override;

private:
    void frameReceived(LiveTrackReporter& reporter, const Time& renderTime, bool clean);
    void frameDecoded(LiveTrackReporter& reporter, const Time& renderTime, bool iframe,
                      const Duration& decodeTime);
    // Whether a video sample that arrived `lateness` late is judged at all.
    bool followsArrival(LiveTrackReporter& reporter, const Time& renderTime, bool clean,
                        Duration lateness);
    void measureDecoded(LiveTrackReporter& reporter, const Time& renderTime);
    // Moves the clock back so that `renderTime` falls due `spare` from now.
    void moveBackFor(const Time& renderTime, Duration spare);
    void checkUpdate();
    void updateClock();
    // A clock moved by `move` shortens every recorded lowest buffer by as much.
    void applyClockMove(Duration move);

    const std::shared_ptr<TimeProvider> timeProvider_;
    const std::shared_ptr<RenderClock> clock_;
    TrackReporters<LiveTrackReporter> reporters_;
    Time lastUpdate_;
    bool clockStarted_ = false;
};

class LiveRenderTimingStrategy::LiveTrackReporter : public RenderTimingReporter {
public:
    // Duration::max() in lowestBuffer: no sample since the last update pass.
    static constexpr Duration kNoBuffer = Duration::max();

    LiveTrackReporter(std::weak_ptr<LiveRenderTimingStrategy> strategy, uint64_t streamId,
                      mtype::MediaType key, const std::string& name);

    void setActive(bool active) override { active_ = active; }
    void setMinBufferTime(const Duration& minBufferTime) override {
        minBufferTime_ = minBufferTime;
    }
    void frameReceived(const Time& renderTime, bool clean) override;
    void frameDecoded(const Time& renderTime, bool iframe, const Duration& decodeTime) override;

    uint64_t streamId() const { return streamId_; }
    mtype::MediaType key() const { return key_; }

private:
    friend class LiveRenderTimingStrategy;

    // Once the strategy is gone every report is ignored, also by reporters it had
    // already removed from its list.
    const std::weak_ptr<LiveRenderTimingStrategy> strategy_;
    const uint64_t streamId_;
    const mtype::MediaType key_;
    Duration minBufferTime_;
    Duration lowestBuffer_ = kNoBuffer;
    // The same for frames as they left the decoder; judged only once samples
    // came out of order.
    Duration lowestDecodedBuffer_ = kNoBuffer;
    Time newestArrival_;
    bool reordered_ = false;
    // Left behind a sample too late to follow; waiting for a key picture.
    bool skipping_ = false;
    // The last too-late key picture seen while skipping and how late it was.
    Time skippedKey_;
    Duration skippedKeyLateness_;
    // Frames before the key picture that ended skipping are not followed.
    Time resumeFrom_;
    Duration gopMaxDecodeTime_;
    Duration avgDecodeTime_;
    bool haveAvg_ = false;
    bool active_ = true;
    const std::string tag_;
};

}  // namespace quorvel
