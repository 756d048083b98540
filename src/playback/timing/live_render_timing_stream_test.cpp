// The live timing against whole camera streams on a hand-moved wall clock: every
// sample's arrival and every frame's leaving the decoder, in the order they happen,
// with what the renderer would then see of each frame.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "playback/clock/testing/manual_time_provider.h"
#include "playback/timing/live_render_timing_strategy.h"

namespace quorvel {
namespace {

using testing::ManualTimeProvider;

constexpr Duration kPicture = Duration::milliseconds(40);
constexpr Duration kNetwork = Duration::milliseconds(5);
constexpr Duration kDecodeCost = Duration::milliseconds(3);
// Between the samples of one picture.
constexpr Duration kUnitGap = Duration::microseconds(100);
// The renderer's latency, reported as each track's minimum buffer.
constexpr Duration kRenderLatency = Duration::milliseconds(20);
// Divides every group length below, so key pictures open groups.
constexpr int64_t kKeyEvery = 24;

Duration pictures(int64_t count) {
    return Duration(count * kPicture.totalMicroseconds());
}

// When a picture arrives, from when it was sent and when the one before arrived;
// all times since the first capture.
using ArrivalModel = std::function<Duration(Duration sent, Duration previousArrival)>;

Duration onTime(Duration sent, Duration) {
    return sent + kNetwork;
}

// A live camera: pictures captured 25 a second and stamped with their capture time,
// sent in decode order, each once it and every picture before it in decode order
// are captured (a B-frame goes out after the later picture it refers to), a key
// picture as two samples; decoded one after another; handed out by the decoder in
// display order, `reorder` held back. `group` lists display places in decode order,
// relative to the group's start; the stream opens with a key picture alone, then
// repeats the group.
struct CameraStream {
    std::vector<int64_t> group = {1};
    size_t reorder = 0;
    int64_t pictures = 250;
    ArrivalModel arrival = onTime;
};

// What the renderer would see of one decoded frame.
struct Handed {
    Duration capturedAt;
    Duration decodedAt;
    // Due time less the decoder's hand-over: below 0 the renderer drops the frame.
    Duration headroom;
    // Due time less the picture's stamp: what the viewer sees of the live edge.
    Duration latency;
};

class LiveStreamTiming {
public:
    LiveStreamTiming() { video_->setMinBufferTime(kRenderLatency); }

    std::vector<Handed> play(const CameraStream& stream) {
        std::vector<Event> events = schedule(stream);
        std::stable_sort(events.begin(), events.end(),
                         [](const Event& a, const Event& b) { return a.at < b.at; });
        std::vector<Handed> handed;
        for (const Event& event : events) {
            time_->set(wallStart_ + event.at);
            const Time stamp = stampOf(event.display);
            const bool key = event.display % kKeyEvery == 0;
            if (!event.decoded) {
                video_->frameReceived(stamp, key);
                continue;
            }
            video_->frameDecoded(stamp, key, kDecodeCost);
            const Time due = clock_->toClockTime(stamp);
            handed.push_back(Handed{pictures(event.display), event.at, due - time_->now(),
                                    due - (wallStart_ + pictures(event.display))});
        }
        return handed;
    }

private:
    struct Event {
        Duration at;
        bool decoded;
        int64_t display;
    };

    static std::vector<int64_t> decodeOrder(const CameraStream& stream) {
        std::vector<int64_t> order = {0};
        const auto length = static_cast<int64_t>(stream.group.size());
        for (int64_t base = 0; base + length < stream.pictures; base += length) {
            for (const int64_t place : stream.group) {
                order.push_back(base + place);
            }
        }
        return order;
    }

    static std::vector<Event> schedule(const CameraStream& stream) {
        std::vector<Event> events;
        std::set<int64_t> held;
        Duration captured;
        Duration arrived;
        Duration decoderFree;
        for (const int64_t display : decodeOrder(stream)) {
            captured = std::max(captured, pictures(display));
            arrived = stream.arrival(captured, arrived);
            events.push_back(Event{arrived, false, display});
            if (display % kKeyEvery == 0) {
                // A key picture comes as two samples (its SEI and its slice).
                arrived += kUnitGap;
                events.push_back(Event{arrived, false, display});
            }
            decoderFree = std::max(decoderFree, arrived) + kDecodeCost;
            held.insert(display);
            while (held.size() > stream.reorder) {
                events.push_back(Event{decoderFree, true, *held.begin()});
                held.erase(held.begin());
            }
        }
        return events;
    }

    Time stampOf(int64_t display) const { return stampStart_ + pictures(display); }

    std::shared_ptr<ManualTimeProvider> time_ = std::make_shared<ManualTimeProvider>();
    const Time wallStart_ = time_->now();
    // Live stamps follow the device's wall clock, which is ours.
    const Time stampStart_ = wallStart_;
    std::shared_ptr<RenderClock> clock_ = std::make_shared<RenderClock>(time_);
    std::shared_ptr<LiveRenderTimingStrategy> strategy_ =
        std::make_shared<LiveRenderTimingStrategy>(time_, clock_);
    std::shared_ptr<RenderTimingReporter> video_ =
        strategy_->getTrackReporter(1, mtype::Video, "cam");
};

// Frames the renderer would drop (past due when handed over) or show later than
// `latencyBound` after their stamp, among those handed over from `from` on; each
// described by its capture time.
struct Misses {
    size_t judged = 0;
    std::vector<Duration> dropped;
    std::vector<Duration> tooLate;
};

Misses missesOf(const std::vector<Handed>& handed, Duration latencyBound,
                Duration from = Duration()) {
    Misses misses;
    for (const Handed& frame : handed) {
        if (frame.decodedAt < from) {
            continue;
        }
        ++misses.judged;
        if (frame.headroom < Duration(0)) {
            misses.dropped.push_back(frame.capturedAt);
        }
        if (frame.latency > latencyBound) {
            misses.tooLate.push_back(frame.capturedAt);
        }
    }
    return misses;
}

void expectNoMisses(const Misses& misses) {
    EXPECT_TRUE(misses.dropped.empty())
        << misses.dropped.size() << " of " << misses.judged << " dropped, the first captured at "
        << misses.dropped.front();
    EXPECT_TRUE(misses.tooLate.empty())
        << misses.tooLate.size() << " of " << misses.judged << " too late, the first captured at "
        << misses.tooLate.front();
}

// The most a picture waits from its capture until its decoder hands it over, on a
// clock that started with the first picture's arrival.
Duration longestWait(const std::vector<Handed>& handed) {
    Duration longest;
    for (const Handed& frame : handed) {
        longest = std::max(longest, frame.decodedAt - frame.capturedAt);
    }
    return longest;
}

// Pictures that leave the decoder later than their arrival promised (B-frames wait
// for the later picture they refer to; the decoder holds pictures back to reorder
// them) still reach the renderer in time, and the clock holds back no more than
// that wait and the renderer's latency.
TEST(LiveRenderTimingStreamTest, EveryPictureOfAReorderedStreamReachesTheRendererInTime) {
    struct Case {
        const char* name;
        std::vector<int64_t> group;
        size_t reorder;
    };
    const Case cases[] = {
        {"key and predicted pictures only", {1}, 0},
        {"one B-frame", {2, 1}, 1},
        {"three B-frames in a pyramid", {4, 2, 1, 3}, 2},
        {"seven B-frames in a pyramid, sixteen references", {8, 4, 2, 1, 3, 6, 5, 7}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraStream stream;
        stream.group = c.group;
        stream.reorder = c.reorder;
        LiveStreamTiming timing;
        const std::vector<Handed> handed = timing.play(stream);
        ASSERT_GE(handed.size(), static_cast<size_t>(stream.pictures) - c.reorder - c.group.size());
        expectNoMisses(missesOf(handed, longestWait(handed) + kRenderLatency));
    }
}

// The device holds its samples for ten seconds and then sends the backlog as fast as
// its link allows (one picture every 2 ms): within two seconds the view is back at
// the live edge, showing every picture. A stream that comes back three seconds
// late and stays so, without a backlog rushing in, is followed instead.
TEST(LiveRenderTimingStreamTest, AfterAStallTheViewReturnsToTheLiveEdgeUnlessTheStreamStaysLate) {
    const Duration stalledAt = Duration::seconds(3);
    const Duration resumedAt = Duration::seconds(13);
    const Duration link = Duration::milliseconds(2);
    struct Case {
        const char* name;
        ArrivalModel arrival;
        Duration settledFrom;
        Duration latencyBound;
    };
    const Case cases[] = {
        {"stall, then the backlog at the link's speed",
         [=](Duration sent, Duration previous) {
             const Duration paced = sent + kNetwork;
             return sent < stalledAt ? paced : std::max({paced, resumedAt, previous + link});
         },
         resumedAt + Duration::seconds(2), Duration::milliseconds(100)},
        {"three seconds more delay from then on",
         [=](Duration sent, Duration) {
             return sent + kNetwork + (sent < stalledAt ? Duration() : Duration::seconds(3));
         },
         stalledAt + Duration::seconds(6), Duration::seconds(3) + Duration::milliseconds(100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraStream stream;
        stream.pictures = 25 * 20;
        stream.arrival = c.arrival;
        LiveStreamTiming timing;
        const std::vector<Handed> handed = timing.play(stream);
        const Misses misses = missesOf(handed, c.latencyBound, c.settledFrom);
        EXPECT_GT(misses.judged, 100u);
        expectNoMisses(misses);
    }
}

}  // namespace
}  // namespace quorvel
