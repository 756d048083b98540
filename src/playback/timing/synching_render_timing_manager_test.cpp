/*
 * Runs the manager against recording doubles and checks which clock, strategy and reporter its
 * calls end at. The strategies and their reporters write into one shared journal, so the order of
 * calls across them can be compared as text. Strategies are numbered as they are made, which shows
 * when the manager asked for a new one. Tests that compare the journal first empty it after their
 * set-up, then expect an exact match, so an extra call fails them too. The last test uses the real
 * factory and looks at clock times instead.
 */
#include "playback/timing/synching_render_timing_manager.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "playback/clock/testing/manual_time_provider.h"
#include "playback/timing/default_render_timing_strategy_factory.h"
#include "tests/support/log_capture.h"

namespace quorvel {
namespace {

using testing::ManualTimeProvider;

// Every call a strategy or one of its reporters receives, as one line of a shared
// journal, e.g. "recorded#1 7/video setMinBufferTime 40000".
using Journal = std::vector<std::string>;

// Frame reports are noted without their arguments, so they show only which target was reached;
// settings are noted with their value.
class RecordingReporter : public RenderTimingReporter {
public:
    RecordingReporter(std::shared_ptr<Journal> journal, std::string name)
        : journal_(std::move(journal)), name_(std::move(name)) {}
    void setActive(bool active) override { note("setActive " + std::to_string(active)); }
    void setMinBufferTime(const Duration& d) override {
        note("setMinBufferTime " + std::to_string(d.totalMicroseconds()));
    }
    void frameReceived(const Time& t, bool clean) override { note("frameReceived"); }
    void frameDecoded(const Time& t, bool iframe, const Duration& d) override {
        note("frameDecoded");
    }

private:
    void note(const std::string& call) { journal_->push_back(name_ + " " + call); }
    std::shared_ptr<Journal> journal_;
    std::string name_;
};

class RecordingStrategy : public RenderTimingStrategy {
public:
    RecordingStrategy(std::shared_ptr<Journal> journal, std::string name)
        : journal_(std::move(journal)), name_(std::move(name)) {}
    // The reporter takes strategy, stream and media type as its prefix, such as "live#2 1/video",
    // so its later lines show which strategy it came from.
    std::shared_ptr<RenderTimingReporter> getTrackReporter(uint64_t streamId, mtype::MediaType key,
                                                           const std::string& tag) override {
        std::ostringstream track;
        track << name_ << " " << streamId << "/" << key;
        journal_->push_back(track.str() + " getTrackReporter " + tag);
        return std::make_shared<RecordingReporter>(journal_, track.str());
    }
    void removeTrackReporters(uint64_t streamId) override {
        journal_->push_back(name_ + " removeTrackReporters " + std::to_string(streamId));
    }

private:
    std::shared_ptr<Journal> journal_;
    std::string name_;
};

class RecordingFactory : public RenderTimingStrategyFactory {
public:
    std::shared_ptr<RenderTimingStrategy> create(std::shared_ptr<RenderClock> clock,
                                                 bool live) override {
        // The clock is stored before counting, so the first strategy is #1 and the clock of
        // strategy #n is clocks[n - 1]. Holding the clocks also keeps them alive, so a later clock
        // cannot get the address of an earlier one and pass as the same.
        clocks.push_back(clock);
        const std::string name =
            std::string(live ? "live#" : "recorded#") + std::to_string(clocks.size());
        return std::make_shared<RecordingStrategy>(journal, name);
    }

    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::vector<std::shared_ptr<RenderClock>> clocks;
};

class SynchingRenderTimingManagerTest : public ::testing::Test {
protected:
    // The manager logs at debug level, so tests that compare its lines need that level on;
    // TearDown() puts the levels back for other tests.
    void SetUp() override { log::setLogLevel("rendertiming", log::Debug); }
    void TearDown() override { log::resetLogLevels(); }

    // The journal lines since the previous call.
    Journal takeJournal() {
        Journal lines = *factory->journal;
        // Emptied in place, since strategies and reporters made earlier hold this same vector.
        factory->journal->clear();
        return lines;
    }

    testing::LogCapture timingLog{"rendertiming"};
    std::shared_ptr<ManualTimeProvider> time = std::make_shared<ManualTimeProvider>();
    std::shared_ptr<RecordingFactory> factory = std::make_shared<RecordingFactory>();
    // Declared last because it is built from time and factory. gtest makes a new fixture for each
    // test, so the numbering starts at #1 again.
    SynchingRenderTimingManager manager{time, factory};
};

// The address differs from run to run, so the text up to the first ": " is cut: "0x7f10: reset"
// becomes "reset". The line must contain that mark.
std::string withoutAddress(const std::string& line) {
    return line.substr(line.find(": ") + 2);
}

std::vector<std::string> logTexts(const testing::LogCapture& capture) {
    std::vector<std::string> texts;
    for (const std::string& line : capture.texts()) {
        texts.push_back(withoutAddress(line));
    }
    return texts;
}

TEST_F(SynchingRenderTimingManagerTest, RecordedStreamsShareTheGroupClockAndLiveOnesGetTheirOwn) {
    const auto shared = manager.getRenderClock();
    EXPECT_EQ(manager.getRenderClock(7), shared);
    EXPECT_EQ(manager.getRenderClock(9), shared);
    manager.setLiveMode(true);
    const auto live7 = manager.getRenderClock(7);
    const auto live9 = manager.getRenderClock(9);
    EXPECT_NE(live7, shared);
    EXPECT_NE(live9, shared);
    EXPECT_NE(live7, live9);
    EXPECT_EQ(manager.getRenderClock(7), live7);
    EXPECT_EQ(manager.getRenderClock(), shared);
}

TEST_F(SynchingRenderTimingManagerTest, ReporterIsOnePerStreamAndMediaTypeWhateverTheSyncId) {
    const auto video = manager.getTrackReporter(1, mtype::Video, 3, "cam1");
    EXPECT_EQ(manager.getTrackReporter(1, mtype::Video, 4, "cam1"), video);
    EXPECT_NE(manager.getTrackReporter(1, mtype::Audio, 3, "cam1"), video);
    EXPECT_NE(manager.getTrackReporter(2, mtype::Video, 3, "cam2"), video);
    const std::vector<std::string> expected = {
        "getTrackReporter(1, video, 3, cam1) - creating new",
        "getTrackReporter(1, video, 4, cam1) - using existing",
        "getTrackReporter(1, audio, 3, cam1) - creating new",
        "getTrackReporter(2, video, 3, cam2) - creating new",
    };
    EXPECT_EQ(logTexts(timingLog), expected);
}

// Each change of mode gives every reporter a target in a new strategy, in creation
// order, handing on the remembered latency before the remembered active flag; the
// reporters the tracks hold stay the same and report to the new targets.
TEST_F(SynchingRenderTimingManagerTest, SwitchingModesKeepsTheForwardingReporters) {
    const auto video = manager.getTrackReporter(1, mtype::Video, 3, "cam1");
    const auto audio = manager.getTrackReporter(1, mtype::Audio, 3, "cam1");
    video->setMinBufferTime(Duration::milliseconds(40));
    video->setActive(false);
    takeJournal();
    struct Step {
        bool live;
        Journal journal;
    };
    // Both tracks use sync id 3, so one strategy serves them in each step. The 40 ms come back as
    // 40000 microseconds; audio was given no settings, so its defaults, 0 and 1, are handed on.
    const Step steps[] = {
        {true,
         {"live#2 1/video getTrackReporter cam1", "live#2 1/video setMinBufferTime 40000",
          "live#2 1/video setActive 0", "live#2 1/audio getTrackReporter cam1",
          "live#2 1/audio setMinBufferTime 0", "live#2 1/audio setActive 1",
          "live#2 1/video frameReceived", "live#2 1/audio frameDecoded"}},
        {false,
         {"recorded#3 1/video getTrackReporter cam1", "recorded#3 1/video setMinBufferTime 40000",
          "recorded#3 1/video setActive 0", "recorded#3 1/audio getTrackReporter cam1",
          "recorded#3 1/audio setMinBufferTime 0", "recorded#3 1/audio setActive 1",
          "recorded#3 1/video frameReceived", "recorded#3 1/audio frameDecoded"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.live);
        manager.setLiveMode(step.live);
        video->frameReceived(Time::fromSeconds(1), true);
        audio->frameDecoded(Time::fromSeconds(1), false, Duration::milliseconds(3));
        EXPECT_EQ(takeJournal(), step.journal);
        // Finds the existing reporter, and so adds nothing to the next step's journal.
        EXPECT_EQ(manager.getTrackReporter(1, mtype::Video, 3, "cam1"), video);
    }
    // clocks[1] belongs to live#2 and clocks[2] to recorded#3, so the return to recorded mode
    // brings back the shared clock.
    EXPECT_NE(factory->clocks[1], manager.getRenderClock());
    EXPECT_EQ(factory->clocks[2], manager.getRenderClock());
}

TEST_F(SynchingRenderTimingManagerTest, SettingTheCurrentModeChangesNothing) {
    const auto video = manager.getTrackReporter(1, mtype::Video, 3, "cam1");
    manager.setLiveMode(true);
    // The switch already made the entry of 3 when it attached video, so this reads that clock and
    // creates no other.
    const auto clock = manager.getRenderClock(3);
    takeJournal();
    manager.setLiveMode(true);
    video->frameReceived(Time::fromSeconds(1), false);
    EXPECT_EQ(manager.getRenderClock(3), clock);
    EXPECT_EQ(takeJournal(), Journal{"live#2 1/video frameReceived"});
    EXPECT_EQ(factory->clocks.size(), 2U);
}

TEST_F(SynchingRenderTimingManagerTest, ResetDetachesReportersUntilTheModeChanges) {
    const auto video = manager.getTrackReporter(1, mtype::Video, 3, "cam1");
    manager.setLiveMode(true);
    manager.reset();
    takeJournal();
    // With no target the 25 ms are only remembered, while the two frames are lost.
    video->setMinBufferTime(Duration::milliseconds(25));
    video->frameReceived(Time::fromSeconds(1), false);
    video->frameDecoded(Time::fromSeconds(1), true, Duration::milliseconds(3));
    // reset() has already gone back to recorded mode, so this is no change and attaches nothing;
    // the frame after it is dropped as well.
    manager.setLiveMode(false);
    video->frameReceived(Time::fromSeconds(1), false);
    EXPECT_EQ(takeJournal(), Journal{});
    // A real change attaches video to live#3, which gets the remembered 25000 microseconds and the
    // default active flag, but none of the earlier frames.
    manager.setLiveMode(true);
    video->frameReceived(Time::fromSeconds(1), false);
    const Journal expected = {"live#3 1/video getTrackReporter cam1",
                              "live#3 1/video setMinBufferTime 25000", "live#3 1/video setActive 1",
                              "live#3 1/video frameReceived"};
    EXPECT_EQ(takeJournal(), expected);
    EXPECT_EQ(manager.getTrackReporter(1, mtype::Video, 3, "cam1"), video);
}

TEST_F(SynchingRenderTimingManagerTest, RemoveStreamDropsOnlyThatStreamsReportersOfThatSyncId) {
    const auto video = manager.getTrackReporter(1, mtype::Video, 3, "cam1");
    const auto other = manager.getTrackReporter(2, mtype::Video, 4, "cam2");
    takeJournal();
    manager.removeStream(1, 9);
    EXPECT_EQ(logTexts(timingLog).back(), "removeStream(1, 9) - sync ID not found");
    EXPECT_EQ(manager.getTrackReporter(1, mtype::Video, 3, "cam1"), video);
    // Sync id 4 has an entry because of stream 2, so recorded#2 is told to forget stream 1, but
    // video was made under 3 and stays.
    manager.removeStream(1, 4);
    EXPECT_EQ(logTexts(timingLog).back(), "removeStream(1, 4)");
    EXPECT_EQ(manager.getTrackReporter(1, mtype::Video, 3, "cam1"), video);
    manager.removeStream(1, 3);
    EXPECT_EQ(takeJournal(),
              (Journal{"recorded#2 removeTrackReporters 1", "recorded#1 removeTrackReporters 1"}));
    // video is still held here, so a different pointer proves a new reporter and not reused
    // memory.
    EXPECT_NE(manager.getTrackReporter(1, mtype::Video, 3, "cam1"), video);
    EXPECT_EQ(manager.getTrackReporter(2, mtype::Video, 4, "cam2"), other);
}

TEST_F(SynchingRenderTimingManagerTest, ResetTimingMakesAFreshClockForTheSyncId) {
    // Live mode matters here: in recorded mode a new entry would hold the shared clock again.
    manager.setLiveMode(true);
    const auto old = manager.getRenderClock(5);
    old->setTime(Time::fromSeconds(1'000));
    old->setSpeed(-2.0);
    manager.resetTiming(5);
    manager.resetTiming(6);
    const auto fresh = manager.getRenderClock(5);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(fresh->getSpeed(), 1.0);
    // The expected answer of a clock whose time was not set, so the old clock's time has not
    // carried over.
    EXPECT_EQ(fresh->toClockTime(Time::fromSeconds(1'000)), Time::min());
}

// With the real strategies: a live stream's first sample starts its own clock, and the
// group's shared clock is left alone.
TEST_F(SynchingRenderTimingManagerTest, LiveSamplesSteerThePerSyncIdClock) {
    SynchingRenderTimingManager real(time,
                                     std::make_shared<DefaultRenderTimingStrategyFactory>(time));
    // Asked for before the switch, so the sample must reach the live clock through the re-attached
    // reporter.
    const auto video = real.getTrackReporter(1, mtype::Video, 3, "cam1");
    real.setLiveMode(true);
    const Time sample = Time::fromDateTime(2024, 6, 1, 10, 0, 0, 0);
    video->frameReceived(sample, true);
    EXPECT_EQ(real.getRenderClock(3)->getTime(), sample);
    EXPECT_EQ(real.getRenderClock()->toClockTime(sample), Time::min());
}

}  // namespace
}  // namespace quorvel
