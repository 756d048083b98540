#include "playback/timing/live_render_timing_strategy.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "playback/clock/testing/manual_time_provider.h"
#include "tests/support/log_capture.h"

namespace quorvel {
namespace {

using testing::ManualTimeProvider;

class LiveRenderTimingStrategyTest : public ::testing::Test {
protected:
    static constexpr Duration kAmple = Duration::seconds(3600);

    void SetUp() override {
        log::setLogLevel("rendertiming", log::Spam);
        log::setLogLevel("moretiming", log::Spam);
    }
    void TearDown() override {
        for (const auto& capture : {&timingLog, &arrivalLog}) {
            for (const std::string& line : capture->texts()) {
                EXPECT_EQ(line.find("(log formatting error)"), std::string::npos) << line;
            }
        }
        log::resetLogLevels();
    }

    // Starts the clock at `start` through a track that then goes quiet, so that it
    // takes no part in the update passes.
    void startClock() {
        auto starter = strategy->getTrackReporter(99, mtype::Application, "starter");
        starter->frameReceived(start, true);
        starter->setActive(false);
    }
    // A sample that arrives `buffer` before it is due on a clock at speed 1.0.
    Time dueIn(Duration buffer) { return clock->getTime() + buffer; }
    // A video frame leaving its decoder with ample time to spare, so that only the
    // arrivals judge the clock.
    void decoded(bool key, Duration decodeTime) {
        video->frameDecoded(dueIn(kAmple), key, decodeTime);
    }
    // Runs an update pass now, through a video key frame.
    void keyFrame(Duration decodeTime = Duration(0)) { decoded(true, decodeTime); }
    // The clock's offset from where it would stand had nothing moved it.
    Duration moved() { return clock->getTime() - (start + (time->now() - startedAt)); }

    testing::LogCapture timingLog{"rendertiming"};
    testing::LogCapture arrivalLog{"moretiming"};
    std::shared_ptr<ManualTimeProvider> time = std::make_shared<ManualTimeProvider>();
    std::shared_ptr<RenderClock> clock = std::make_shared<RenderClock>(time);
    std::shared_ptr<LiveRenderTimingStrategy> strategy =
        std::make_shared<LiveRenderTimingStrategy>(time, clock);
    std::shared_ptr<RenderTimingReporter> video =
        strategy->getTrackReporter(7, mtype::Video, "cam1");
    std::shared_ptr<RenderTimingReporter> audio =
        strategy->getTrackReporter(7, mtype::Audio, "cam1");
    const Time start = Time::fromDateTime(2024, 5, 2, 8, 30, 0, 0);
    const Time startedAt = time->now();
};

TEST_F(LiveRenderTimingStrategyTest, FirstSampleOfAnyTrackStartsTheClockAtItsTime) {
    clock->setTime(Time::fromDateTime(2001, 1, 1, 0, 0, 0, 0));
    audio->frameReceived(start, false);
    EXPECT_EQ(clock->getTime(), start);
    time->advance(Duration::seconds(1));
    video->frameReceived(start + Duration::seconds(30), true);
    EXPECT_EQ(clock->getTime(), start + Duration::seconds(1));
}

TEST_F(LiveRenderTimingStrategyTest, ReportersAreOnePerStreamAndMediaType) {
    EXPECT_EQ(strategy->getTrackReporter(7, mtype::Video, "other name"), video);
    EXPECT_NE(strategy->getTrackReporter(8, mtype::Video, "cam1"), video);
    EXPECT_NE(audio, video);
    strategy->removeTrackReporters(7);
    EXPECT_NE(strategy->getTrackReporter(7, mtype::Video, "cam1"), video);
}

// A sample arriving with less than its renderer's latency (100 ms) to spare: video
// moves the clock back at once so the sample keeps exactly the latency; audio never.
TEST_F(LiveRenderTimingStrategyTest, LateVideoMovesTheClockBackAtOnceAndAudioNever) {
    struct Case {
        mtype::MediaType key;
        Duration buffer;
        Duration clockMove;
        const char* logged;
    };
    const Case cases[] = {
        {mtype::Video, Duration::milliseconds(40), Duration::milliseconds(-60),
         "cam1 (7/video) Frame 2024-05-02 08:30:00.040000 received 60ms late"},
        {mtype::Video, Duration::milliseconds(-20), Duration::milliseconds(-120),
         "received 120ms late"},
        {mtype::Video, Duration::milliseconds(100), Duration(0), nullptr},
        {mtype::Video, Duration::milliseconds(900), Duration(0), nullptr},
        {mtype::Audio, Duration::milliseconds(40), Duration(0), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.buffer.totalMilliseconds());
        clock->clear();
        strategy = std::make_shared<LiveRenderTimingStrategy>(time, clock);
        auto track = strategy->getTrackReporter(7, c.key, "cam1");
        track->setMinBufferTime(Duration::milliseconds(100));
        startClock();
        testing::LogCapture log("moretiming");
        const Time sample = dueIn(c.buffer);
        track->frameReceived(sample, false);
        EXPECT_EQ(clock->getTime(), start + c.clockMove);
        if (c.clockMove != Duration(0)) {
            EXPECT_EQ(clock->toClockTime(sample) - time->now(), Duration::milliseconds(100));
        }
        int lateLines = 0;
        for (const std::string& line : log.texts()) {
            if (line.find(" late") != std::string::npos) {
                ++lateLines;
                EXPECT_NE(line.find(c.logged != nullptr ? c.logged : "?"), std::string::npos)
                    << line;
            }
        }
        EXPECT_EQ(lateLines, c.logged != nullptr ? 1 : 0);
    }
}

// A video track whose samples came out of order (B-frames): a frame that leaves its
// decoder past due would be dropped by the renderer, so the clock goes back to leave
// it the latency (100 ms). One merely short of the latency is left to the update
// pass; a track in display order and audio never move the clock here.
TEST_F(LiveRenderTimingStrategyTest, ReorderedVideoDecodedPastDueMovesTheClockBackAtOnce) {
    struct Case {
        mtype::MediaType key;
        bool reordered;
        Duration headroom;
        Duration clockMove;
    };
    const Case cases[] = {
        {mtype::Video, true, Duration::milliseconds(-30), Duration::milliseconds(-130)},
        {mtype::Video, true, Duration::microseconds(-1), Duration::microseconds(-100'001)},
        {mtype::Video, true, Duration(0), Duration(0)},
        {mtype::Video, true, Duration::milliseconds(40), Duration(0)},
        {mtype::Video, false, Duration::milliseconds(-30), Duration(0)},
        {mtype::Audio, true, Duration::milliseconds(-30), Duration(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.headroom.totalMicroseconds() << " reordered "
                                          << c.reordered << " key " << c.key);
        clock->clear();
        strategy = std::make_shared<LiveRenderTimingStrategy>(time, clock);
        auto track = strategy->getTrackReporter(7, c.key, "cam1");
        track->setMinBufferTime(Duration::milliseconds(100));
        startClock();
        // Early enough not to move the clock, in or out of order.
        track->frameReceived(dueIn(Duration::seconds(1)), true);
        track->frameReceived(
            dueIn(Duration::seconds(c.reordered ? 0 : 2) + Duration::milliseconds(500)), false);
        const Time frame = dueIn(c.headroom);
        track->frameDecoded(frame, false, Duration::milliseconds(5));
        EXPECT_EQ(clock->getTime(), start + c.clockMove);
    }
    EXPECT_TRUE(arrivalLog.contains(
        "cam1 (7/video) Frame 2024-05-02 08:29:59.970000 decoded 30ms past due, adjusting render "
        "clock immediately"));
}

TEST_F(LiveRenderTimingStrategyTest, ArrivalLineShowsTheBufferAndTheCleanFlag) {
    startClock();
    video->frameReceived(dueIn(Duration::milliseconds(250)), true);
    EXPECT_TRUE(arrivalLog.contains(
        "cam1 (7/video) Received frame 2024-05-02 08:30:00.250000, buffer time is 250ms (CLEAN)"));
}

TEST_F(LiveRenderTimingStrategyTest, UpdatePassesComeAtMostOnceEveryFourSeconds) {
    struct Case {
        Duration sinceLastPass;
        bool passes;
    };
    const Case cases[] = {{Duration::seconds(3), false},
                          {Duration::microseconds(3'999'999), false},
                          {Duration::seconds(4), true},
                          {Duration::seconds(10), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sinceLastPass.totalMicroseconds());
        clock->clear();
        strategy = std::make_shared<LiveRenderTimingStrategy>(time, clock);
        video = strategy->getTrackReporter(7, mtype::Video, "cam1");
        startClock();
        const Time startWall = time->now();
        video->frameReceived(dueIn(Duration::milliseconds(400)), false);
        keyFrame();
        ASSERT_EQ(clock->getTime(), start + Duration::milliseconds(100));
        time->advance(c.sinceLastPass);
        video->frameReceived(dueIn(Duration::milliseconds(400)), false);
        keyFrame();
        const Duration secondMove = c.passes ? Duration::milliseconds(100) : Duration(0);
        EXPECT_EQ(clock->getTime(),
                  start + (time->now() - startWall) + Duration::milliseconds(100) + secondMove);
    }
}

TEST_F(LiveRenderTimingStrategyTest, OnlyVideoKeyFramesTriggerAnUpdatePass) {
    startClock();
    video->frameReceived(dueIn(Duration::milliseconds(400)), false);
    decoded(false, Duration::milliseconds(8));
    audio->frameDecoded(start, true, Duration::milliseconds(8));
    EXPECT_EQ(moved(), Duration(0));
    // The key frame also folds the 8 ms group maximum into the decode average.
    keyFrame();
    EXPECT_EQ(moved(), Duration::milliseconds(98));
}

// The pass moves the clock by a quarter of the smallest spare buffer (buffer less
// decode time less the renderer's latency), with that smallest spare held at most
// 250 ms behind the largest; quarters truncate toward zero.
TEST_F(LiveRenderTimingStrategyTest, UpdatePassMovesAQuarterOfTheSmallestSpareWithinTheSpread) {
    struct Case {
        const char* name;
        Duration videoBuffer;  // Duration::max(): no video sample
        Duration audioBuffer;  // Duration::max(): no audio sample
        Duration audioMinBuffer;
        Duration clockMove;
    };
    const Duration none = Duration::max();
    const Case cases[] = {
        {"spread clamped", Duration::milliseconds(800), Duration::milliseconds(200), Duration(0),
         Duration::microseconds(137'500)},
        {"spread of exactly 250 ms", Duration::milliseconds(300), Duration::milliseconds(50),
         Duration(0), Duration::microseconds(12'500)},
        {"late audio alone", none, Duration::milliseconds(-100), Duration(0),
         Duration::milliseconds(-25)},
        {"truncates toward zero", none, Duration::microseconds(-101), Duration(0),
         Duration::microseconds(-25)},
        {"latency taken off the spare", none, Duration::milliseconds(100),
         Duration::milliseconds(140), Duration::milliseconds(-10)},
        {"nothing received", none, none, Duration(0), Duration(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock->clear();
        strategy = std::make_shared<LiveRenderTimingStrategy>(time, clock);
        video = strategy->getTrackReporter(7, mtype::Video, "cam1");
        audio = strategy->getTrackReporter(7, mtype::Audio, "cam1");
        audio->setMinBufferTime(c.audioMinBuffer);
        startClock();
        if (c.videoBuffer != none) {
            video->frameReceived(dueIn(c.videoBuffer), false);
        }
        if (c.audioBuffer != none) {
            audio->frameReceived(dueIn(c.audioBuffer), false);
        }
        keyFrame();
        EXPECT_EQ(clock->getTime(), start + c.clockMove);
    }
    EXPECT_TRUE(timingLog.contains("Buffer time max = 800ms, min = 200ms, clamping min to 550ms"));
    EXPECT_TRUE(timingLog.contains("Min. buffer time is 550ms, adjusting clock by 137ms"));
    EXPECT_TRUE(timingLog.contains("cam1 (7/audio) using min. buffer time of 140ms"));
}

TEST_F(LiveRenderTimingStrategyTest, EachPassJudgesOnlySamplesSinceThePrevious) {
    startClock();
    audio->frameReceived(dueIn(Duration::milliseconds(-200)), false);
    keyFrame();
    EXPECT_EQ(moved(), Duration::milliseconds(-50));
    time->advance(Duration::seconds(4));
    keyFrame();
    EXPECT_EQ(moved(), Duration::milliseconds(-50));
}

TEST_F(LiveRenderTimingStrategyTest, ImmediateMoveWidensTheOtherTracksRecordedBuffers) {
    video->setMinBufferTime(Duration::milliseconds(100));
    startClock();
    audio->frameReceived(dueIn(Duration::milliseconds(300)), false);
    video->frameReceived(dueIn(Duration::milliseconds(40)), false);
    ASSERT_EQ(moved(), Duration::milliseconds(-60));
    // Video keeps exactly its latency (spare 0); audio's 300 ms became 360 ms, and the
    // spread of 360 ms clamps the lowest spare to 110 ms.
    keyFrame();
    EXPECT_EQ(moved(), Duration::milliseconds(-60) + Duration::microseconds(27'500));
}

TEST_F(LiveRenderTimingStrategyTest, InactiveReportersNeitherRecordNorContribute) {
    video->setMinBufferTime(Duration::milliseconds(100));
    startClock();
    video->setActive(false);
    audio->setActive(false);
    video->frameReceived(dueIn(Duration::milliseconds(10)), false);
    audio->frameReceived(dueIn(Duration::milliseconds(-500)), false);
    EXPECT_EQ(moved(), Duration(0));
    keyFrame();
    video->setActive(true);
    keyFrame();
    EXPECT_EQ(moved(), Duration(0));
}

TEST_F(LiveRenderTimingStrategyTest, DecodeAverageFoldsEachGroupMaximum) {
    startClock();
    // Group 1: maximum 12 ms; its key frame runs the first pass with nothing received.
    decoded(true, Duration::milliseconds(12));
    decoded(false, Duration::milliseconds(4));
    time->advance(Duration::seconds(4));
    video->frameReceived(dueIn(Duration::milliseconds(400)), false);
    // Group 2 opens and folds group 1: average 12 ms.
    decoded(true, Duration::milliseconds(30));
    EXPECT_TRUE(
        timingLog.contains("cam1 (7/video) lower buffer time is 388ms (calc = 400, decode = 12)"));
    EXPECT_EQ(moved(), Duration::milliseconds(97));
    time->advance(Duration::seconds(4));
    video->frameReceived(dueIn(Duration::milliseconds(400)), false);
    // Group 3 folds group 2: (30 + 5 x 12) / 6 = 15 ms.
    decoded(true, Duration::milliseconds(1));
    EXPECT_TRUE(
        timingLog.contains("cam1 (7/video) lower buffer time is 385ms (calc = 400, decode = 15)"));
    EXPECT_EQ(moved(), Duration::milliseconds(97) + Duration::microseconds(96'250));
}

// While the clock stands still no sample is due ("never"); measuring against that
// would record a buffer of minus the wall time and throw the clock back by years at
// the first pass after playback resumes.
TEST_F(LiveRenderTimingStrategyTest, ArrivalsWhileTheClockStandsStillAreNotMeasured) {
    struct Case {
        const char* name;
        bool pause;
        double speed;
    };
    for (const Case& c : {Case{"paused", true, 1.0}, Case{"speed 0", false, 0.0}}) {
        SCOPED_TRACE(c.name);
        clock->clear();
        strategy = std::make_shared<LiveRenderTimingStrategy>(time, clock);
        video = strategy->getTrackReporter(7, mtype::Video, "cam1");
        audio = strategy->getTrackReporter(7, mtype::Audio, "cam1");
        video->setMinBufferTime(Duration::milliseconds(100));
        startClock();
        clock->setPaused(c.pause);
        clock->setSpeed(c.speed);
        const Time frozen = clock->getTime();
        video->frameReceived(start + Duration::seconds(1), false);
        audio->frameReceived(start + Duration::seconds(1), false);
        EXPECT_EQ(clock->getTime(), frozen);
        clock->setPaused(false);
        clock->setSpeed(1.0);
        keyFrame();
        EXPECT_EQ(clock->getTime(), frozen);
    }
}

TEST_F(LiveRenderTimingStrategyTest, ReportsAfterTheStrategyIsGoneHaveNoEffect) {
    startClock();
    video->setMinBufferTime(Duration::milliseconds(100));
    audio->setMinBufferTime(Duration::milliseconds(100));
    strategy->removeTrackReporters(7);
    strategy.reset();
    video->frameReceived(dueIn(Duration::milliseconds(-300)), false);
    audio->frameReceived(dueIn(Duration::milliseconds(-300)), false);
    video->frameDecoded(start, true, Duration::milliseconds(10));
    EXPECT_EQ(moved(), Duration(0));
}

}  // namespace
}  // namespace quorvel
