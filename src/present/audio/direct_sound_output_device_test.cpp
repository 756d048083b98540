#include "present/audio/direct_sound_output_device.h"

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "platform/dsound/sound_controls.h"
#include "present/audio/audio_input_stream.h"
#include "present/audio/direct_sound_device.h"
#include "present/audio/testing/manual_reactor.h"
#include "tests/support/log_capture.h"

namespace quorvel {
namespace {

// Answers every read with a running byte pattern filling the regions, or, when
// told, with fewer bytes than asked.
class PatternInput : public AudioInputStream {
public:
    // What the device asked for in one read: bytes of room, the minimum it needs, and the position
    // in frames.
    struct ReadCall {
        size_t offered;
        size_t minBytes;
        uint64_t position;
    };

    size_t read(std::span<const MutableBuffer> regions, size_t minBytes,
                uint64_t position) override {
        size_t offered = 0;
        for (const auto& region : regions) {
            offered += region.size;
        }
        // Recorded before the short answer below, so a read that fails the loop is counted too.
        calls.push_back({offered, minBytes, position});
        if (answerShort) {
            // Needs minBytes above 0, which holds for the first fill after a start, when nothing
            // lies ahead yet.
            return minBytes - 1;
        }
        for (const auto& region : regions) {
            auto* bytes = static_cast<uint8_t*>(region.data);
            for (size_t i = 0; i < region.size; ++i) {
                // The pattern runs on across reads. 128000, the ring size in the playback test, is
                // not a multiple of 251, so stale audio from one lap earlier would show as wrong
                // bytes.
                bytes[i] = static_cast<uint8_t>(written++ % 251);
            }
        }
        return offered;
    }

    void onOutputStopped() override { ++stoppedByDevice; }

    std::vector<ReadCall> calls;
    bool answerShort = false;
    uint64_t written = 0;
    int stoppedByDevice = 0;
};

class DirectSoundOutputDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        dsound::clearFailures();
        dsound::clearPlayedAudio();
        auto clock = reactor_->clock();
        dsound::setClock([clock] { return static_cast<int64_t>(clock->now().toTimestamp()); });
        device_.setInputStream(&input_);
    }

    void TearDown() override {
        dsound::clearFailures();
        dsound::clearPlayedAudio();
        // Drops the lambda that holds this test's clock, so the next test does not run on it.
        dsound::setClock(nullptr);
    }

    std::shared_ptr<testing::ManualReactor> reactor_ = std::make_shared<testing::ManualReactor>();
    std::shared_ptr<DirectSoundDevice> sound_ = DirectSoundDevice::create(nullptr);
    // Built from the two members above, so it must stay declared after them.
    DirectSoundOutputDevice device_{reactor_, sound_, DirectSoundOutputDevice::kGlobalFocus};
    PatternInput input_;
};

TEST_F(DirectSoundOutputDeviceTest, RingHoldsFourSecondsAndTheFirstFillOneSecondWith20msRequired) {
    struct FormatCase {
        int rate;
        int channels;
        uint64_t ringBytes;
        size_t firstFill;
        size_t minBytes;
    };
    // At 16000 Hz mono a second is 32000 bytes, the ring four times that, and 20 ms is 320 frames
    // or 640 bytes. At 44100 Hz stereo 20 ms is 882 frames of 4 bytes, 3528.
    const FormatCase cases[] = {{16000, 1, 128000, 32000, 640}, {44100, 2, 705600, 176400, 3528}};
    for (const auto& c : cases) {
        input_.calls.clear();
        device_.configure(c.rate, c.channels, 2);
        EXPECT_EQ(device_.bufferBytes(), c.ringBytes);
        device_.start();
        // Runs the posted fill without moving the clock, so the delayed second fill stays out of
        // the count.
        reactor_->runReady();
        ASSERT_EQ(input_.calls.size(), 1u) << c.rate;
        EXPECT_EQ(input_.calls[0].offered, c.firstFill);
        EXPECT_EQ(input_.calls[0].minBytes, c.minBytes);
        EXPECT_EQ(input_.calls[0].position, 0u);
        device_.stop();
    }
}

TEST_F(DirectSoundOutputDeviceTest, FillDelayFollowsTheAudioAheadOfTheWriteCursor) {
    struct DelayCase {
        int aheadMs;
        int delayMs;
    };
    // 20 ms is taken off each lead and the result held between 10 and 100: 25 leaves 5 and is
    // raised, 0 leaves -20 and is raised, 500 leaves 480 and is cut, and 120 lands exactly on the
    // upper limit.
    const DelayCase cases[] = {{50, 30}, {25, 10}, {500, 100}, {0, 10}, {120, 100}};
    for (const auto& c : cases) {
        EXPECT_EQ(DirectSoundOutputDevice::fillDelay(Duration::milliseconds(c.aheadMs)),
                  Duration::milliseconds(c.delayMs))
            << c.aheadMs << " ms ahead";
    }
}

TEST_F(DirectSoundOutputDeviceTest, PlaysWhatItReadInOrderAcrossTheRingAndKeepsASecondAhead) {
    device_.configure(16000, 1, 2);
    device_.start();
    reactor_->runFor(Duration::seconds(6));  // the 4 s ring wraps

    const auto played = dsound::playedAudio();
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0].bytes.size(), 6u * 32000);
    for (size_t i = 0; i < played[0].bytes.size(); ++i) {
        // A gap, a repeat or a misplaced wrap would shift the pattern from that byte on.
        ASSERT_EQ(played[0].bytes[i], i % 251) << "byte " << i;
    }
    EXPECT_EQ(device_.getPlayPosition(), 6u * 16000);
    // Bytes supplied less bytes played is what the ring still holds. A 100 ms wait uses up 3200 of
    // the 32000.
    const uint64_t buffered = input_.written - 6u * 32000;
    EXPECT_GE(buffered, 32000u - 3200) << "at most one 100 ms wait since the last fill";
    EXPECT_LE(buffered, 32000u);
    // Starts at 1 because the first read finds nothing ahead and does demand a minimum.
    for (size_t i = 1; i < input_.calls.size(); ++i) {
        EXPECT_EQ(input_.calls[i].minBytes, 0u) << "a second ahead, nothing is urgent";
    }
}

TEST_F(DirectSoundOutputDeviceTest, SteadyPlayWakesTheReactorAtMostTenTimesASecond) {
    device_.configure(16000, 1, 2);
    device_.start();
    // Leaves the start out of the count, since the first wait is shorter than the steady 100 ms.
    reactor_->runFor(Duration::seconds(1));
    const uint64_t before = reactor_->delayedRuns();
    reactor_->runFor(Duration::seconds(10));
    // Fills every 100 ms and the cursor timer every 500 ms.
    EXPECT_LE(reactor_->delayedRuns() - before, 10u * (10 + 2) + 2);
}

TEST_F(DirectSoundOutputDeviceTest, SameFormatAgainKeepsTheBufferAndItsCursors) {
    device_.configure(16000, 1, 2);
    device_.start();
    reactor_->runFor(Duration::milliseconds(500));
    device_.configure(16000, 1, 2);
    // Half a second at 16000 Hz; a rebuilt buffer would have started again from 0.
    EXPECT_EQ(device_.getPlayPosition(), 8000u);
    EXPECT_TRUE(device_.isRunning());
    EXPECT_EQ(dsound::playedAudio().size(), 1u);

    // A different rate does stop the device and create a second buffer, which the count of
    // recordings shows.
    device_.configure(8000, 1, 2);
    EXPECT_FALSE(device_.isRunning());
    EXPECT_EQ(device_.getPlayPosition(), 0u);
    EXPECT_EQ(dsound::playedAudio().size(), 2u);
}

TEST_F(DirectSoundOutputDeviceTest, StartBeforeConfigureThrowsAndStopDropsPostedFills) {
    // SetUp() has already given the device its input stream, so the missing buffer is what makes
    // start() throw.
    try {
        device_.start();
        ADD_FAILURE() << "started unconfigured";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Not configured or no input stream!");
    }
    device_.configure(16000, 1, 2);
    device_.start();
    device_.stop();
    // Long enough for a fill that survived stop() to show itself.
    reactor_->runFor(Duration::seconds(2));
    EXPECT_TRUE(input_.calls.empty());
    EXPECT_TRUE(dsound::playedAudio()[0].bytes.empty());
}

// Every way the fill loop can fail ends it with the device stopped, says so to the
// input stream, and leaves the device ready for the next start.
TEST_F(DirectSoundOutputDeviceTest, FillLoopFailureStopsTheDeviceTellsTheInputAndRestarts) {
    struct FailureCase {
        const char* name;
        std::function<void(PatternInput&)> arrange;
        const char* logLine;
    };
    // Each injected failure is set to strike once, so the restart further down meets a working
    // device. The short read gives 639 because it answers one byte less than the 640 demanded.
    const FailureCase cases[] = {
        {"short read", [](PatternInput& input) { input.answerShort = true; },
         "Only read 639 bytes, needed 640! Stopping."},
        {"failed lock",
         [](PatternInput&) { dsound::failCall(dsound::Call::Lock, dsound::kErrGeneric, 1); },
         "Failed to lock DirectSound buffer: 0x80004005"},
        {"empty lock", [](PatternInput&) { dsound::emptyLocks(1); },
         "dsBuffer->Lock returned no buffers"},
        {"failed play",
         [](PatternInput&) { dsound::failCall(dsound::Call::Play, dsound::kErrGeneric, 1); },
         "Failed to play the DirectSound buffer: 0x80004005"},
    };
    // The failed play is logged at Debug level, so its line would not be captured without this.
    log::setLogLevel("dsoundout", log::Debug);
    device_.configure(16000, 1, 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture log("dsoundout");
        // Resets the counters in place; the device's pointer to input_ stays valid.
        input_ = PatternInput();
        c.arrange(input_);
        device_.start();
        reactor_->runFor(Duration::milliseconds(200));
        EXPECT_TRUE(log.contains(c.logLine));
        EXPECT_FALSE(device_.isRunning());
        EXPECT_EQ(input_.stoppedByDevice, 1);
        // The count differs by case: a failed lock ends the fill before any read, a failed play
        // comes after one.
        const size_t readsAfterFailure = input_.calls.size();
        reactor_->runFor(Duration::seconds(1));
        EXPECT_EQ(input_.calls.size(), readsAfterFailure) << "the loop ended";

        // The short answer stays on until cleared, unlike the one-time failures.
        input_.answerShort = false;
        device_.start();
        reactor_->runFor(Duration::milliseconds(500));
        EXPECT_TRUE(device_.isRunning());
        // 500 ms from the restart; time from the failed attempt would push it past 8000.
        EXPECT_EQ(device_.getPlayPosition(), 8000u) << "plays from the new start";
        device_.stop();
    }
    log::resetLogLevels();
}

TEST_F(DirectSoundOutputDeviceTest, FailedCursorReadingLeavesTheCursors) {
    device_.configure(16000, 1, 2);
    device_.start();
    reactor_->runFor(Duration::milliseconds(300));
    testing::LogCapture log("dsoundout");
    dsound::failCall(dsound::Call::GetCurrentPosition, dsound::kErrGeneric, 1);
    reactor_->runFor(Duration::milliseconds(100));
    // The failed reading costs nothing, since the next one adds the distance from the last good
    // position: 400 ms at 16000 Hz is 6400 frames.
    EXPECT_EQ(device_.getPlayPosition(), 6400u);
    EXPECT_TRUE(
        log.contains("IDirectSoundBuffer9::GetCurrentPosition failed with code 0x80004005"));
}

}  // namespace
}  // namespace quorvel
