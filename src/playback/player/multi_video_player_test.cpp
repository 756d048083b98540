/*
 * Drives the multi-stream player without real streams or real waiting. ManualReactor runs posted
 * work and alarms on a time the test moves, RecordingTimingManager hands out a single clock, and
 * ScriptedStreamController holds each seek until the test answers it. A typical test starts the
 * player, answers the seeks in a chosen order and then turns the reactor, because a finished seek
 * only posts its completion: results appear after runReady() or advance(). The answers themselves
 * act at once, so follow-up seeks can be checked without turning the reactor. One test near the
 * end uses the real timing manager instead.
 */
#include "playback/player/multi_video_player.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/diag/json_builder.h"
#include "foundation/log/logger.h"
#include "playback/clock/testing/manual_time_provider.h"
#include "playback/timing/default_render_timing_strategy_factory.h"
#include "playback/timing/synching_render_timing_manager.h"
#include "tests/support/log_capture.h"

namespace quorvel {
namespace {

using testing::ManualTimeProvider;

const Time kT = Time::fromSeconds(1'600'000'000);

Duration times(Duration d, int n) {
    return Duration(d.totalMicroseconds() * n);
}

// Negative seconds are allowed and give a time before kT, as in at(-1).
Time at(int seconds) {
    return kT + Duration::seconds(seconds);
}

// A reactor turned by hand on the wall clock of a ManualTimeProvider, with alarms
// so that the player's timers run when the test moves time past them.
class ManualReactor final : public Reactor {
public:
    explicit ManualReactor(std::shared_ptr<ManualTimeProvider> time) : time_(std::move(time)) {}

    void postDelayed(const AsyncHandle& owner, const Duration& delay,
                     const std::function<void()>& function) override {
        // The stub ties the task to its owner's handle as it is now. If the owner replaces that
        // handle, the task stays queued but is no longer callable.
        queue_->push_back(Work{time_->now() + delay, owner.getStub(), function, nullptr});
    }
    void post(const AsyncHandle& owner, std::function<void()> function) override {
        queue_->push_back(Work{time_->now(), owner.getStub(), std::move(function), nullptr});
    }
    std::unique_ptr<ReactorAlarm> createAlarm(const std::function<void()>& function) override {
        return std::make_unique<Alarm>(this, function);
    }
    void addTickListener(const AsyncHandle&, const Delegate<void()>&) override {}
    void setCallback(std::function<void()>) override {}
    std::shared_ptr<TimeProvider> timeProvider() override { return time_; }
    void lock() override {}
    void unlock() override {}

    // Runs what is due now, and what that posts, for at most a bounded number of tasks.
    void runReady() {
        // The bound turns work that keeps posting itself into a test failure instead of an endless
        // loop.
        for (int ran = 0; ran < 10'000; ++ran) {
            // Picks the first due task in posting order, not the one due earliest. Two timers that
            // fall due within one step of advance() therefore run in the order they were queued; a
            // smaller step separates them.
            auto due = std::find_if(queue_->begin(), queue_->end(),
                                    [&](const Work& w) { return w.due <= time_->now(); });
            if (due == queue_->end()) {
                return;
            }
            // Copied out and erased before it runs, because the function may post more work and so
            // move the vector's elements.
            const Work work = *due;
            queue_->erase(due);
            // Tasks of a replaced handle vanish here. This is how a disarmed alarm and the
            // completion of a superseded operation are dropped without a search through the queue.
            if (work.owner.canCall()) {
                work.function();
            }
        }
        FAIL() << "the reactor never ran dry";
    }

    // Moves time in steps of at most `step`, running what falls due on the way.
    void advance(Duration total, Duration step = Duration::milliseconds(100)) {
        // Runs what is due before time moves, so timers armed by that work count from the present
        // moment.
        runReady();
        for (Duration moved; moved < total; moved += step) {
            // The last step is cut to what is left: 250 ms in steps of 100 ms moves time by 100,
            // 100 and 50 ms.
            time_->advance(std::min(step, total - moved));
            runReady();
        }
    }

private:
    struct Work {
        Time due;
        AsyncStub owner;
        std::function<void()> function;
        const void* alarm;
    };

    // An alarm is an ordinary queue entry owned by the alarm's own token. It fires once per arm()
    // and has to be armed again to repeat.
    class Alarm final : public ReactorAlarm {
    public:
        Alarm(ManualReactor* reactor, std::function<void()> function)
            : reactor_(reactor), function_(std::move(function)) {}
        ~Alarm() override { disarm(); }
        void arm(const Duration& delay) override {
            // Replacing the token first makes an earlier entry uncallable, so arming again moves
            // the alarm instead of adding a second firing.
            disarm();
            reactor_->queue_->push_back(
                Work{reactor_->time_->now() + delay, token_.getStub(), function_, this});
        }
        // The old entry stays in the queue until it falls due, and runReady() then discards it.
        void disarm() override { token_ = AsyncHandle(); }

    private:
        ManualReactor* reactor_;
        std::function<void()> function_;
        AsyncHandle token_;
    };

    std::shared_ptr<ManualTimeProvider> time_;
    std::shared_ptr<std::vector<Work>> queue_ = std::make_shared<std::vector<Work>>();
};

// A timing manager that hands out one clock and notes what the player asks of it.
class RecordingTimingManager final : public RenderTimingManager {
public:
    explicit RecordingTimingManager(std::shared_ptr<TimeProvider> time)
        : clock(std::make_shared<RenderClock>(std::move(time))) {}

    std::shared_ptr<RenderClock> getRenderClock() override { return clock; }
    // The same clock for each sync id, in live mode too. Clocks of their own per id are covered by
    // MultiVideoPlayerTimingTest with the real manager.
    std::shared_ptr<RenderClock> getRenderClock(uint32_t) override { return clock; }
    std::shared_ptr<RenderTimingReporter> getTrackReporter(uint64_t, mtype::MediaType, uint32_t,
                                                           const std::string&) override {
        return nullptr;
    }
    void removeStream(uint64_t, uint32_t) override {}
    void resetTiming(uint32_t syncId) override { resetSyncIds.push_back(syncId); }
    void setLiveMode(bool on) override { live = on; }
    void reset() override { ++resets; }

    std::shared_ptr<RenderClock> clock;
    std::vector<uint32_t> resetSyncIds;
    bool live = false;
    int resets = 0;
};

// A stream controller the test scripts: it keeps each seek until the test answers it.
class ScriptedStreamController final : public StreamController {
public:
    struct SeekCall {
        Time time;
        dir::Direction direction;
        bool strict;
        SeekDone done;
    };

    void setObserver(Observer* o) override { observer = o; }
    void startLive() override { ++liveStarts; }
    // Does not call done, so a test decides when, in which order and whether at all a stream
    // answers. Leaving a seek unanswered plays a silent stream.
    void seek(const Time& time, dir::Direction direction, bool strict, SeekDone done) override {
        seeks.push_back(SeekCall{time, direction, strict, done});
    }
    void stop() override { ++stops; }
    void setStreamName(const std::string&) override {}
    void switchLiveStream(const Uri&) override {}
    void setSessionId(uint32_t) override {}
    void setRenderTimingManager(const std::shared_ptr<RenderTimingManager>&, uint64_t id) override {
        streamId = id;
    }
    void onRenderClockChanged() override { ++clockChanges; }
    void setLive(bool on) override { live = on; }
    bool isLive() override { return live; }
    bool isSmoothPlaybackSpeed() override { return smooth; }
    void setForceIframes(bool force) override { forceIframes = force; }
    Time getCurrentMediaTime() override { return currentMediaTime; }
    Time getNextMediaTime() override { return nextMediaTime; }
    mediastat::MediaStatus getMediaStatus() override { return mediaStatus; }
    streamerror::StreamError getStreamError() override { return streamerror::StreamError{}; }
    bool isTranscoded() override { return false; }
    void setStatusChangedHandler(Delegate<void()> handler) override {
        // Becomes true when the player hands over an empty handler, as it does when it removes the
        // stream.
        statusHandlerCleared = !handler;
    }
    uint64_t getSyncId() override { return syncId; }
    void writeDiagnostics(JsonBuilder& builder) override { builder.addField("id", streamId); }

    // Answers the oldest unanswered seek.
    void answer(const Time& found, mediastat::MediaStatus status) {
        ASSERT_LT(answered, seeks.size()) << "no seek to answer";
        // The delegate is copied and the count raised before the call, because the player may seek
        // this same controller again from inside it, which can move the vector's elements.
        const SeekDone done = seeks[answered++].done;
        done(*this, found, status);
    }
    // Seeks of replaced operations stay in this count until the test answers them, since the
    // player does not withdraw them from the list.
    std::size_t pendingSeeks() const { return seeks.size() - answered; }
    // An empty call when none was made, so a failed expectation cannot crash the test.
    SeekCall lastSeek() const { return seeks.empty() ? SeekCall{} : seeks.back(); }

    Observer* observer = nullptr;
    std::vector<SeekCall> seeks;
    std::size_t answered = 0;
    int liveStarts = 0;
    int stops = 0;
    int clockChanges = 0;
    bool live = false;
    bool smooth = true;
    bool forceIframes = false;
    bool statusHandlerCleared = false;
    uint64_t streamId = 0;
    uint64_t syncId = 1;
    Time currentMediaTime;
    Time nextMediaTime;
    mediastat::MediaStatus mediaStatus = mediastat::MediaPresent;
};

// Every completion the player delivers, in order.
struct Completions {
    void onDone(bool success) { results.push_back(success); }
    // The delegate points at this object, so it must stay in place as long as the player may still
    // complete the operation.
    Delegate<void(bool)> delegate() { return makeDelegate<&Completions::onDone>(this); }
    std::vector<bool> results;
};

class MultiVideoPlayerTest : public ::testing::Test {
protected:
    void SetUp() override { log::setLogLevel("multivideoplayer", log::Debug); }
    void TearDown() override { log::resetLogLevels(); }

    // The list keeps a controller after the player has removed it, so indices stay the same and a
    // removed stream can still be inspected or made to answer. Tests that loop over cases clear it
    // together with the player's reset().
    std::shared_ptr<ScriptedStreamController> addStream() {
        auto stream = std::make_shared<ScriptedStreamController>();
        player->add(stream);
        streams.push_back(stream);
        return stream;
    }
    void addStreams(int count) {
        for (int i = 0; i < count; ++i) {
            addStream();
        }
    }
    ScriptedStreamController& stream(int i) { return *streams[static_cast<std::size_t>(i)]; }

    // Starts at `time` and answers every seek with media at `found`.
    void startedAt(const Time& start) {
        player->start(start, false, done.delegate());
        // This answer is what makes the player seek the other streams; before it they have nothing
        // to answer.
        stream(0).answer(start, mediastat::MediaPresent);
        for (std::size_t i = 1; i < streams.size(); ++i) {
            streams[i]->answer(start, mediastat::MediaPresent);
        }
        reactor->runReady();
        ASSERT_EQ(player->getPlaybackState(), VideoPlayer::Started);
    }

    // The order of these members matters: the reactor and the manager are built from the time
    // provider, and the player from both. All of them share one time, so moving it drives timers
    // and clock together.
    std::shared_ptr<ManualTimeProvider> time = std::make_shared<ManualTimeProvider>();
    std::shared_ptr<ManualReactor> reactor = std::make_shared<ManualReactor>(time);
    std::shared_ptr<RecordingTimingManager> manager =
        std::make_shared<RecordingTimingManager>(time);
    std::shared_ptr<RenderClock> clock = manager->clock;
    std::shared_ptr<MultiVideoPlayer> player = std::make_shared<MultiVideoPlayer>(reactor, manager);
    std::vector<std::shared_ptr<ScriptedStreamController>> streams;
    Completions done;
};

TEST_F(MultiVideoPlayerTest, IndexStreamSeeksFirstAndTheOthersFollowToItsTime) {
    addStreams(3);
    int stateChanges = 0;
    std::function<void()> onChange = [&] { ++stateChanges; };
    player->setStateChangedHandler(makeDelegate<&std::function<void()>::operator()>(&onChange));

    player->start(kT, false, done.delegate());
    EXPECT_EQ(player->getPlaybackState(), VideoPlayer::Seeking);
    EXPECT_TRUE(clock->isPaused());
    ASSERT_EQ(stream(0).seeks.size(), 1u);
    EXPECT_EQ(stream(0).lastSeek().time, kT);
    EXPECT_TRUE(stream(0).lastSeek().strict);
    EXPECT_TRUE(stream(1).seeks.empty());

    stream(0).answer(at(5), mediastat::MediaPresent);
    // Holds without turning the reactor: the first answer sets the clock directly, and only the
    // completion is posted.
    EXPECT_EQ(clock->getTime(), at(5));
    for (int i : {1, 2}) {
        ASSERT_EQ(stream(i).seeks.size(), 1u);
        EXPECT_EQ(stream(i).lastSeek().time, at(5));
        EXPECT_TRUE(stream(i).lastSeek().strict);
    }
    stream(1).answer(at(5), mediastat::MediaPresent);
    reactor->runReady();
    EXPECT_TRUE(done.results.empty()) << "one stream is still seeking";

    // A follower without media still counts as an answer, so the operation succeeds. Its time of 6
    // s is not used, and the clock stays at the 5 s the index stream found.
    stream(2).answer(at(6), mediastat::NoMediaPresent);
    reactor->runReady();
    EXPECT_EQ(done.results, std::vector<bool>{true});
    EXPECT_EQ(player->getPlaybackState(), VideoPlayer::Started);
    EXPECT_FALSE(clock->isPaused()) << "started while playing, so it plays on";
    EXPECT_EQ(clock->getTime(), at(5));
    // One change for entering the seek and one for completing it; the step from the first phase to
    // the second is not reported.
    EXPECT_EQ(stateChanges, 2);
}

TEST_F(MultiVideoPlayerTest, FailedFirstSeekPassesToTheNextStreamOrFailsTheOperation) {
    addStreams(3);
    player->start(kT, false, done.delegate());
    // The next stream is sought inside this answer, which is why it can be checked without turning
    // the reactor.
    stream(0).answer(Time(), mediastat::NoMediaPresent);
    ASSERT_EQ(stream(1).seeks.size(), 1u);
    EXPECT_EQ(stream(1).lastSeek().time, kT);
    EXPECT_FALSE(stream(1).lastSeek().strict) << "a retry takes the nearest media";
    EXPECT_TRUE(stream(2).seeks.empty());

    stream(1).answer(at(2), mediastat::MediaPresent);
    // The index stream found nothing at the requested time, but its media may begin
    // at the found one (a start before the recording): it goes there with the rest.
    for (int i : {0, 2}) {
        ASSERT_EQ(stream(i).pendingSeeks(), 1u) << i;
        EXPECT_EQ(stream(i).lastSeek().time, at(2)) << i;
        EXPECT_TRUE(stream(i).lastSeek().strict) << i;
    }
    stream(2).answer(at(2), mediastat::MediaPresent);
    reactor->runReady();
    EXPECT_TRUE(done.results.empty()) << "the index stream is still seeking";
    stream(0).answer(at(2), mediastat::MediaPresent);
    reactor->runReady();
    EXPECT_EQ(done.results, std::vector<bool>{true});

    player->start(kT, false, done.delegate());
    for (int i = 0; i < 3; ++i) {
        // Each failure makes the player seek the next stream within the call, so the loop always
        // finds a seek to answer. An error passes the seek on just as missing media does, and the
        // third failure leaves no stream to try.
        stream(i).answer(Time(), i == 1 ? mediastat::Error : mediastat::NoMediaPresent);
    }
    reactor->runReady();
    EXPECT_EQ(done.results, (std::vector<bool>{true, false}));
    EXPECT_EQ(player->getPlaybackState(), VideoPlayer::Error);
    EXPECT_TRUE(clock->isPaused()) << "a failed seek never resumes";
}

TEST_F(MultiVideoPlayerTest, FailedFirstSeekIsLoggedAtNotice) {
    addStreams(2);
    testing::LogCapture capture("multivideoplayer");
    player->start(kT, false, done.delegate());
    // Stream 1 is still a candidate, so the line looked for is the one written when the seek
    // passes on, not the one for a failed operation. Both begin with the text searched for.
    stream(0).answer(Time(), mediastat::NoMediaPresent);
    const auto lines = capture.lines();
    const auto line = std::find_if(lines.begin(), lines.end(), [](const auto& l) {
        return l.text.find("First stream seek failed") != std::string::npos;
    });
    ASSERT_NE(line, lines.end());
    EXPECT_EQ(line->level, log::Notice);
}

TEST_F(MultiVideoPlayerTest, SkipToNextStartsAtTheEarliestMediaFoundButNeverBeforeTheRequest) {
    struct Case {
        const char* name;
        double speed;
        // Seconds relative to the requested time, for the media each stream finds and for where
        // the clock should end up.
        int first;
        int second;
        int expected;
    };
    // Going forwards with -2 and 3, the time kept is -2, which lies before the request, so the
    // clock takes 0. Going backwards with 2 and -3, the 2 comes first in playing order but lies on
    // the wrong side of the request, and the clock takes 0 again.
    for (const Case& c : {Case{"forwards takes the earliest", 1.0, 3, 1, 1},
                          Case{"forwards never before the request", 1.0, -2, 3, 0},
                          Case{"backwards takes the latest", -1.0, -3, -1, -1},
                          Case{"backwards never after the request", -1.0, 2, -3, 0}}) {
        SCOPED_TRACE(c.name);
        player->reset();
        streams.clear();
        addStreams(2);
        // Set before the start, since the sign of the clock's speed decides the direction of the
        // seek.
        clock->setSpeed(c.speed);
        player->start(kT, true, done.delegate());
        ASSERT_EQ(stream(0).seeks.size(), 1u);
        ASSERT_EQ(stream(1).seeks.size(), 1u) << "every stream seeks at once";
        EXPECT_EQ(stream(1).lastSeek().direction, c.speed < 0 ? dir::Backwards : dir::Forwards);
        stream(0).answer(at(c.first), mediastat::MediaPresent);
        stream(1).answer(at(c.second), mediastat::MediaPresent);
        reactor->runReady();
        // The completions of all cases gather in one list, so only the last entry belongs to this
        // case.
        EXPECT_EQ(done.results.back(), true);
        EXPECT_EQ(clock->getTime(), at(c.expected));
    }
}

TEST_F(MultiVideoPlayerTest, SeekResumesOnlyWhenPlayingWasAskedForAndTheSeekSucceeded) {
    struct Case {
        const char* name;
        bool pausedBefore;
        int unpauseDuringSeek;  // -1 none, 0 pause, 1 unpause
        mediastat::MediaStatus answer;
        bool pausedAfter;
    };
    for (const Case& c : {Case{"playing stays playing", false, -1, mediastat::MediaPresent, false},
                          Case{"paused stays paused", true, -1, mediastat::MediaPresent, true},
                          Case{"unpaused during the seek", true, 1, mediastat::MediaPresent, false},
                          Case{"paused during the seek", false, 0, mediastat::MediaPresent, true},
                          Case{"failed seek never resumes", false, 1, mediastat::Error, true}}) {
        SCOPED_TRACE(c.name);
        player->reset();
        streams.clear();
        addStreams(1);
        clock->setTime(kT);
        clock->setPaused(c.pausedBefore);
        player->start(kT, false, done.delegate());
        if (c.unpauseDuringSeek >= 0) {
            // During a seek this only records what to do afterwards; the clock itself stays paused
            // until the completion runs.
            player->setPaused(c.unpauseDuringSeek == 0);
            EXPECT_TRUE(clock->isPaused()) << "the clock waits for the seek";
        }
        stream(0).answer(kT, c.answer);
        reactor->runReady();
        EXPECT_EQ(clock->isPaused(), c.pausedAfter);
    }
}

TEST_F(MultiVideoPlayerTest, StepSeeksOneMillisecondAwayAndLeavesTheGroupPaused) {
    addStreams(2);
    startedAt(kT);
    for (const dir::Direction direction : {dir::Forwards, dir::Backwards}) {
        SCOPED_TRACE(direction);
        // The wall time does not move in this test and the group stays paused, so the second round
        // starts where the first one ended: one step forwards and then one back to kT.
        const Time now = clock->getTime();
        const Time target = direction == dir::Forwards ? now + Duration::milliseconds(1)
                                                       : now - Duration::milliseconds(1);
        const std::size_t before = done.results.size();
        player->stepOneFrame(direction, done.delegate());
        EXPECT_TRUE(clock->isPaused());
        EXPECT_EQ(stream(0).lastSeek().time, target);
        EXPECT_EQ(stream(0).lastSeek().direction, direction);
        // The refusal must leave the running step alone. Its own completion still arrives below,
        // exactly once.
        EXPECT_THROW(player->stepOneFrame(direction, done.delegate()), std::logic_error)
            << "a step while seeking";
        stream(0).answer(target, mediastat::MediaPresent);
        stream(1).answer(target, mediastat::MediaPresent);
        reactor->runReady();
        // A second turn would bring out a completion that had been queued twice.
        reactor->runReady();
        ASSERT_EQ(done.results.size(), before + 1) << "each step completes once";
        EXPECT_TRUE(done.results.back());
        EXPECT_TRUE(clock->isPaused());
        EXPECT_EQ(clock->getTime(), target);
    }
}

TEST_F(MultiVideoPlayerTest, StepWithoutStreamsIsRefused) {
    // The throw comes before the delegate is stored, so the caller gets the exception and no
    // completion.
    EXPECT_THROW(player->stepOneFrame(dir::Forwards, done.delegate()), std::logic_error);
    EXPECT_TRUE(done.results.empty());
}

TEST_F(MultiVideoPlayerTest, RemovingTheStreamWhoseFirstSeekIsOutstandingPassesTheSeekOn) {
    // The first seek, and a retry of it after a failure, both pass on.
    for (const bool afterRetry : {false, true}) {
        SCOPED_TRACE(afterRetry ? "retry" : "first");
        player->reset();
        streams.clear();
        addStreams(3);
        player->start(kT, false, done.delegate());
        if (afterRetry) {
            stream(0).answer(Time(), mediastat::NoMediaPresent);
        }
        // Without a retry the seek is with stream 0. After stream 0 reports no media it is with
        // stream 1, and removing that one must hand it to stream 2.
        const int seeker = afterRetry ? 1 : 0;
        ASSERT_EQ(stream(seeker).pendingSeeks(), 1u);
        player->remove(streams[static_cast<std::size_t>(seeker)]);
        reactor->runReady();
        // The test's list still holds the removed stream, so the following one is one index
        // further on.
        const int next = seeker + 1;
        ASSERT_EQ(stream(next).pendingSeeks(), 1u);
        EXPECT_EQ(stream(next).lastSeek().time, kT);
        stream(next).answer(at(1), mediastat::MediaPresent);
        reactor->runReady();
        // The stream left seeking without an answer, or the index stream that found
        // nothing and now goes to the found time.
        const int follower = afterRetry ? 0 : 2;
        ASSERT_EQ(stream(follower).pendingSeeks(), 1u);
        stream(follower).answer(at(1), mediastat::MediaPresent);
        reactor->runReady();
        EXPECT_EQ(done.results.back(), true);
        EXPECT_EQ(player->getPlaybackState(), VideoPlayer::Started);
    }
}

TEST_F(MultiVideoPlayerTest, RemovingTheOnlyStreamDuringItsFirstSeekFailsTheOperation) {
    addStreams(1);
    player->start(kT, false, done.delegate());
    // The removed stream was the only candidate, so the seek has nowhere to go and fails instead
    // of waiting for the deadline.
    player->remove(streams[0]);
    reactor->runReady();
    EXPECT_EQ(done.results, std::vector<bool>{false}) << "no stream found media";
    EXPECT_EQ(player->getPlaybackState(), VideoPlayer::Error);
}

TEST_F(MultiVideoPlayerTest, RemovingTheLastStreamStillSeekingCompletesTheSeek) {
    addStreams(2);
    player->start(kT, false, done.delegate());
    stream(0).answer(kT, mediastat::MediaPresent);
    // Stream 0 has already found media and only stream 1 is awaited, so its removal completes the
    // seek as a success.
    player->remove(streams[1]);
    EXPECT_TRUE(stream(1).statusHandlerCleared);
    EXPECT_EQ(stream(1).observer, nullptr);
    reactor->runReady();
    EXPECT_EQ(done.results, std::vector<bool>{true});
    // The player no longer finds this controller among its streams and ignores the answer.
    stream(1).answer(kT, mediastat::MediaPresent);
    reactor->runReady();
    EXPECT_EQ(done.results, std::vector<bool>{true}) << "a removed stream's late answer";
}

TEST_F(MultiVideoPlayerTest, SilentStreamsEndTheirPhaseOfTheSeekAtTheDeadline) {
    addStreams(3);
    player->start(kT, false, done.delegate());
    // Stream 0 never answers. At the deadline the seek passes to stream 1, and stream 0 is no
    // longer awaited, so the second phase waits for stream 2 alone.
    reactor->advance(MultiVideoPlayer::kSeekDeadline);
    ASSERT_EQ(stream(1).pendingSeeks(), 1u) << "the silent index stream passed the seek on";
    stream(1).answer(at(1), mediastat::MediaPresent);
    stream(2).answer(at(1), mediastat::MediaPresent);
    reactor->runReady();
    EXPECT_EQ(done.results, std::vector<bool>{true});

    player->start(kT, false, done.delegate());
    // This serves the seek stream 0 left unanswered above. The player matches answers by
    // controller, so it counts for the current operation.
    stream(0).answer(kT, mediastat::MediaPresent);
    stream(1).answer(kT, mediastat::MediaPresent);
    // The second phase has its own deadline, counted from the answer of stream 0. This stops 100
    // ms short of it, and the 200 ms below cross it.
    reactor->advance(MultiVideoPlayer::kSeekDeadline - Duration::milliseconds(100));
    EXPECT_EQ(done.results.size(), 1u) << "before the deadline";
    reactor->advance(Duration::milliseconds(200));
    // Reaching the deadline in the second phase is a success: the streams that did answer decide,
    // and stream 2 is given up on.
    EXPECT_EQ(done.results, (std::vector<bool>{true, true}));
    stream(2).answer(kT, mediastat::MediaPresent);
    // Two further deadlines pass, to show that no timer from the finished operation is left
    // running.
    reactor->advance(times(MultiVideoPlayer::kSeekDeadline, 2));
    EXPECT_EQ(done.results.size(), 2u) << "the late answer completes nothing";
    EXPECT_EQ(player->getPlaybackState(), VideoPlayer::Started);
}

TEST_F(MultiVideoPlayerTest, EverySilentStreamFailsTheOperationOnceAtTheDeadline) {
    addStreams(2);
    player->start(kT, false, done.delegate());
    // The first deadline passes the seek from stream 0 to stream 1 and the second fails the
    // operation. The third is there to show that nothing is reported twice.
    reactor->advance(times(MultiVideoPlayer::kSeekDeadline, 3));
    EXPECT_EQ(done.results, std::vector<bool>{false});
    EXPECT_EQ(player->getPlaybackState(), VideoPlayer::Error);
}

TEST_F(MultiVideoPlayerTest, ReplacedOperationsCompleteOnceAsSuperseded) {
    addStreams(2);
    Completions first;
    Completions second;
    player->start(kT, false, first.delegate());
    player->start(at(5), false, second.delegate());
    // The replaced operation hears false inside the second start(), before the reactor is turned.
    EXPECT_EQ(first.results, std::vector<bool>{false});
    // The oldest seek of stream 0 belongs to the replaced start. The player tells answers apart by
    // controller, so this one is taken for the second start, which awaits the same stream.
    stream(0).answer(at(5), mediastat::MediaPresent);
    stream(1).answer(at(5), mediastat::MediaPresent);
    reactor->runReady();
    EXPECT_EQ(first.results, std::vector<bool>{false});
    EXPECT_EQ(second.results, std::vector<bool>{true});

    // A completion already queued belongs to the operation that queued it.
    Completions third;
    Completions fourth;
    player->start(kT, false, third.delegate());
    stream(0).answer(kT, mediastat::MediaPresent);
    // Now a successful completion is queued for the third operation but has not run. The next
    // start drops it with the operation token, so the third hears false only.
    stream(1).answer(kT, mediastat::MediaPresent);
    player->start(at(9), false, fourth.delegate());
    reactor->runReady();
    EXPECT_EQ(third.results, std::vector<bool>{false});
    EXPECT_TRUE(fourth.results.empty());
    EXPECT_EQ(player->getPlaybackState(), VideoPlayer::Seeking);

    player->startLive();
    reactor->runReady();
    EXPECT_EQ(fourth.results, std::vector<bool>{false});

    Completions fifth;
    player->start(kT, false, fifth.delegate());
    // Resetting the player completes the pending operation as superseded too. The time that passes
    // afterwards shows that neither its deadline nor a queued completion survives.
    player->reset();
    reactor->advance(times(MultiVideoPlayer::kSeekDeadline, 3));
    EXPECT_EQ(fifth.results, std::vector<bool>{false});
    EXPECT_EQ(player->getPlaybackState(), VideoPlayer::NotStarted);
}

TEST_F(MultiVideoPlayerTest, StartWithoutStreamsCompletesOnceWhenThePostRuns) {
    player->start(kT, false, done.delegate());
    // The clock is set inside start(), while the state changes only when the posted completion
    // runs.
    EXPECT_EQ(player->getPlaybackState(), VideoPlayer::NotStarted);
    EXPECT_EQ(clock->getTime(), kT);
    reactor->runReady();
    EXPECT_EQ(done.results, std::vector<bool>{true});
    EXPECT_EQ(player->getPlaybackState(), VideoPlayer::Started);
}

TEST_F(MultiVideoPlayerTest, StreamAddedDuringTheFirstSeekSeeksWithTheOthers) {
    addStreams(1);
    player->start(kT, false, done.delegate());
    auto added = addStream();
    EXPECT_EQ(added->streamId, 2u);
    // While the first seek is out there is no settled time to send the new stream to, so it is
    // only marked as seeking.
    EXPECT_TRUE(added->seeks.empty());
    stream(0).answer(at(3), mediastat::MediaPresent);
    ASSERT_EQ(added->seeks.size(), 1u);
    EXPECT_EQ(added->lastSeek().time, at(3));
    reactor->runReady();
    // The index stream has answered, but the added stream is now awaited as well.
    EXPECT_TRUE(done.results.empty());
    added->answer(at(3), mediastat::MediaPresent);
    reactor->runReady();
    EXPECT_EQ(done.results, std::vector<bool>{true});
}

TEST_F(MultiVideoPlayerTest, StreamAddedToAStartedGroupSeeksToTheClockTime) {
    addStreams(1);
    startedAt(kT);
    reactor->advance(Duration::seconds(2));
    // Two seconds of playback have passed, so the expected seek time is kT plus 2 s and not the
    // time of the original start.
    const Time now = clock->getTime();
    auto added = addStream();
    EXPECT_EQ(player->getPlaybackState(), VideoPlayer::Seeking);
    EXPECT_TRUE(clock->isPaused());
    ASSERT_EQ(added->seeks.size(), 1u);
    EXPECT_EQ(added->lastSeek().time, now);
    added->answer(now, mediastat::MediaPresent);
    reactor->runReady();
    EXPECT_EQ(player->getPlaybackState(), VideoPlayer::Started);
    EXPECT_FALSE(clock->isPaused());

    // A stream added and removed again before it answers ends its seek too.
    auto leaving = addStream();
    EXPECT_EQ(player->getPlaybackState(), VideoPlayer::Seeking);
    player->remove(leaving);
    reactor->runReady();
    EXPECT_EQ(player->getPlaybackState(), VideoPlayer::Started);
    EXPECT_FALSE(clock->isPaused());

    player->startLive();
    // In live mode a new stream is simply started live, with no seek and no pause for the group.
    auto liveAdded = addStream();
    EXPECT_EQ(liveAdded->liveStarts, 1);
    EXPECT_TRUE(liveAdded->seeks.empty());
}

TEST_F(MultiVideoPlayerTest, StartLiveSetsEveryStreamLive) {
    addStreams(2);
    // Speed and forced key frames are set beforehand, so that the checks below can show that
    // starting live resets both.
    clock->setSpeed(3.0);
    player->setForceIframes(true);
    player->startLive();
    EXPECT_TRUE(player->isLive());
    EXPECT_TRUE(manager->live);
    EXPECT_EQ(player->getPlaybackState(), VideoPlayer::Started);
    EXPECT_EQ(clock->getSpeed(), 1.0);
    for (int i : {0, 1}) {
        EXPECT_TRUE(stream(i).live);
        EXPECT_EQ(stream(i).liveStarts, 1);
        EXPECT_FALSE(stream(i).forceIframes);
    }
}

TEST_F(MultiVideoPlayerTest, LiveKeepsItsSpeedUntilSlowedOrPaused) {
    addStreams(1);
    player->startLive();
    // Going live leaves nothing to play faster into, so the request is ignored and both mode and
    // speed stay.
    player->setSpeed(2.0);
    EXPECT_TRUE(player->isLive());
    EXPECT_EQ(clock->getSpeed(), 1.0);
    player->setSpeed(0.5);
    EXPECT_FALSE(player->isLive());
    EXPECT_FALSE(manager->live);
    EXPECT_EQ(clock->getSpeed(), 0.5);

    player->startLive();
    // The stream is showing a frame 1 s before kT. Pausing leaves live, and the clock must take
    // this time from the stream.
    stream(0).currentMediaTime = at(-1);
    player->setPaused(true);
    EXPECT_FALSE(player->isLive());
    EXPECT_EQ(clock->getTime(), at(-1)) << "the paused clock shows the frame on screen";
}

TEST_F(MultiVideoPlayerTest, SpeedAndDirectionChangesReachEveryStream) {
    addStreams(2);
    startedAt(kT);
    const int before = stream(1).clockChanges;
    player->setSpeed(-2.0);
    EXPECT_EQ(player->getSpeed(), -2.0);
    // Exactly one notification per stream for one change of speed.
    EXPECT_EQ(stream(0).clockChanges, before + 1);
    EXPECT_EQ(stream(1).clockChanges, before + 1);
    reactor->advance(Duration::seconds(1));
    // One second of wall time at -2.0 takes the clock back by 2 s.
    EXPECT_EQ(clock->getTime(), kT - Duration::seconds(2));
}

class CatchUpTest : public MultiVideoPlayerTest {
protected:
    // Recorded playback `behind` seconds behind the live edge at `speed`.
    void playingBehindLive(int behind, double speed) {
        addStreams(1);
        // The distance is measured against wall time, since liveStatus() reports the present
        // moment as the live edge.
        startedAt(time->now() - Duration::seconds(behind));
        // Set after the start has completed, so the seek itself runs forwards at normal speed.
        player->setSpeed(speed);
    }
    void liveStatus() {
        player->onLiveStatus(stream(0), LiveStatus{true, time->now()});
        // The player only posts its reaction to a live status, so the switch or the first catch-up
        // check happens here.
        reactor->runReady();
    }
};

TEST_F(CatchUpTest, FastPlaybackSwitchesToLiveWhenTheClockReachesTheLiveEdge) {
    // 12 s behind at 4.0: the clock gains 3 s per second and reaches live after 4 s;
    // the check once a second switches as soon as that is less than a period away.
    playingBehindLive(12, 4.0);
    liveStatus();
    EXPECT_FALSE(player->isLive());
    // The checks fall at 0, 1, 2 and 3 s and compare the time plus 1 s with the meeting point at 4
    // s. The first three find 1, 2 and 3 below 4 and wait; the one at 3 s finds 4 and switches,
    // between the 2.9 s and 3.1 s looked at here.
    reactor->advance(Duration::milliseconds(2900));
    EXPECT_FALSE(player->isLive());
    reactor->advance(Duration::milliseconds(200));
    EXPECT_TRUE(player->isLive());
    EXPECT_EQ(clock->getSpeed(), 1.0);
    EXPECT_TRUE(stream(0).live);
}

TEST_F(CatchUpTest, OnlyPlaybackAtOneOrFasterReachesLive) {
    struct Case {
        const char* name;
        double speed;
        bool paused;
        bool live;
    };
    // At exactly 1.0 the clock could never gain on live, so the player does not wait for a meeting
    // point and switches on the report itself, even from 3 s behind.
    for (const Case& c :
         {Case{"at 1.0 at once", 1.0, false, true}, Case{"at 0.5 never", 0.5, false, false},
          Case{"paused never", 2.0, true, false}}) {
        SCOPED_TRACE(c.name);
        player->reset();
        streams.clear();
        playingBehindLive(3, c.speed);
        if (c.paused) {
            player->setPaused(true);
        }
        liveStatus();
        EXPECT_EQ(player->isLive(), c.live);
    }
}

TEST_F(CatchUpTest, CatchUpEndsWhenSlowedResetOrStartedElsewhere) {
    for (const char* end : {"slowed", "reset", "start"}) {
        SCOPED_TRACE(end);
        player->reset();
        streams.clear();
        playingBehindLive(12, 4.0);
        liveStatus();
        const std::string how = end;
        if (how == "slowed") {
            // Normal speed is enough to end the catch-up. It does not go live by itself either, as
            // that would take another live status.
            player->setSpeed(1.0);
        } else if (how == "reset") {
            player->reset();
        } else {
            player->start(kT, false, done.delegate());
        }
        // An undisturbed catch-up switches after 3 s, so 5 s would reveal a timer or a posted
        // check that outlived its end.
        reactor->advance(Duration::seconds(5));
        EXPECT_FALSE(player->isLive());
    }
}

TEST_F(MultiVideoPlayerTest, PlaybackTimeIsTheLeadingStreamInThePlayingDirection) {
    addStreams(3);
    // Moves wall time, so that an answer taken from it could not pass unnoticed.
    time->advance(Duration::seconds(5));
    EXPECT_EQ(player->getPlaybackTime(), Time::max()) << "before any start, not the wall time";
    startedAt(kT);
    // Stream 2 keeps its default time, which is not valid, and must not take part in the choice.
    stream(0).currentMediaTime = at(1);
    stream(1).currentMediaTime = at(2);
    EXPECT_EQ(player->getPlaybackTime(), at(2));
    player->setSpeed(-1.0);
    // Going backwards, the leading stream is the one with the smallest time.
    EXPECT_EQ(player->getPlaybackTime(), at(1));
    stream(0).currentMediaTime = Time();
    stream(1).currentMediaTime = Time();
    // With no stream showing a valid time, the clock's own time is the answer.
    EXPECT_EQ(player->getPlaybackTime(), clock->getTime());
    player->reset();
    EXPECT_EQ(player->getPlaybackTime(), Time::max()) << "after a reset";
}

TEST_F(MultiVideoPlayerTest, GroupWithoutVideoJumpsToTheNextSectionAhead) {
    struct Case {
        const char* name;
        double speed;
        int next0;
        int next1;
        Time expected;
    };
    // Forwards with 900 and 600 the nearest section ahead is 600. With -600 and -900 both lie
    // behind, so the clock stays at kT. Backwards with the same pair swapped the nearest is -600.
    for (const Case& c : {Case{"forwards to the earliest ahead", 1.0, 900, 600, at(600)},
                          Case{"behind: no jump", 1.0, -600, -900, kT},
                          Case{"backwards to the latest behind", -1.0, -900, -600, at(-600)}}) {
        SCOPED_TRACE(c.name);
        player->reset();
        streams.clear();
        addStreams(2);
        startedAt(kT);
        player->setSpeed(c.speed);
        // Both streams must be without video; a single one that has media keeps the group in
        // place, as the next test shows.
        stream(0).mediaStatus = mediastat::NoMediaPresent;
        stream(1).mediaStatus = mediastat::NoMediaPresent;
        stream(0).nextMediaTime = at(c.next0);
        stream(1).nextMediaTime = at(c.next1);
        // The report comes from stream 1 alone, yet the jump is chosen from the next times of both
        // streams.
        player->onMediaStatusChanged(stream(1));
        EXPECT_EQ(clock->getTime(), c.expected);
    }
}

TEST_F(MultiVideoPlayerTest, OneStreamWithVideoKeepsTheGroupWhereItIs) {
    addStreams(2);
    startedAt(kT);
    // Stream 0 keeps its default status of having media, so it alone is counted and the 600 s jump
    // offered here is not taken.
    stream(1).mediaStatus = mediastat::NoMediaPresent;
    stream(1).nextMediaTime = at(600);
    player->onMediaStatusChanged(stream(1));
    EXPECT_EQ(clock->getTime(), kT);
    EXPECT_EQ(player->countStreamsWithMedia(), 1u);
}

TEST_F(MultiVideoPlayerTest, SpeedMonitorMeasuresTheGroupClockEveryInterval) {
    addStreams(1);
    startedAt(kT);
    player->setSpeed(2.0);
    reactor->advance(times(MultiVideoPlayer::kDefaultSpeedCheckInterval, 11));
    // The ratio compares measured with requested speed, so a clock that really runs at 2.0 gives
    // 1.0 and not 2.0.
    EXPECT_DOUBLE_EQ(player->getActualSpeedRatio(), 1.0);

    // The clock stands still half of every interval: half the speed asked for.
    player->setSpeed(1.0);
    for (int i = 0; i < 11; ++i) {
        reactor->advance(Duration::seconds(1));
        // Paused on the clock itself and not through the player, which would treat it as a pause
        // asked for by the user.
        clock->setPaused(true);
        reactor->advance(Duration::seconds(1));
        clock->setPaused(false);
    }
    // Half of the 22 s was spent standing still. The tolerance leaves room for checks that do not
    // line up exactly with the pauses.
    EXPECT_NEAR(player->getActualSpeedRatio(), 0.5, 0.06);
}

TEST_F(MultiVideoPlayerTest, SpeedCheckStaysOffForKeyFramesOnlyOrUnsmoothStreams) {
    struct Case {
        const char* name;
        bool forceIframes;
        bool smooth;
    };
    for (const Case& c : {Case{"key frames only", true, true}, Case{"unsmooth", false, false}}) {
        SCOPED_TRACE(c.name);
        player->reset();
        streams.clear();
        addStreams(1);
        // Set before the start, because starting already begins the speed check.
        stream(0).smooth = c.smooth;
        startedAt(kT);
        player->setForceIframes(c.forceIframes);
        player->setSpeed(2.0);
        // Repeated because setSpeed() switches forced key frames off again.
        player->setForceIframes(c.forceIframes);
        // The same half-speed clock as in the test above. Had the check been running, the ratio
        // would have dropped towards 0.5.
        for (int i = 0; i < 11; ++i) {
            reactor->advance(Duration::seconds(1));
            clock->setPaused(true);
            reactor->advance(Duration::seconds(1));
            clock->setPaused(false);
        }
        EXPECT_DOUBLE_EQ(player->getActualSpeedRatio(), 1.0) << "nothing was measured";
    }
}

TEST_F(MultiVideoPlayerTest, RemovingTheLastStreamOfASyncIdResetsItsTiming) {
    addStreams(3);
    // Assigned after the streams were added, so the expected reset depends on the ids the
    // controllers report later and not on those at the time of adding.
    stream(0).syncId = 7;
    stream(1).syncId = 7;
    stream(2).syncId = 8;
    player->remove(streams[0]);
    // Stream 1 still uses sync id 7, and resetting its timing now would disturb a stream that goes
    // on playing.
    EXPECT_TRUE(manager->resetSyncIds.empty());
    player->remove(streams[1]);
    EXPECT_EQ(manager->resetSyncIds, std::vector<uint32_t>{7});
    EXPECT_EQ(stream(1).stops, 1);
}

TEST_F(MultiVideoPlayerTest, IndexStreamIsTheChosenOneWhileItIsInTheGroup) {
    addStreams(2);
    player->setIndexStreamController(streams[1]);
    player->start(kT, false, done.delegate());
    // The chosen stream replaces the first one in the role of seeking alone, so stream 0 has to
    // wait for its answer.
    EXPECT_TRUE(stream(0).seeks.empty());
    EXPECT_EQ(stream(1).seeks.size(), 1u);
    stream(1).answer(kT, mediastat::MediaPresent);
    stream(0).answer(kT, mediastat::MediaPresent);
    reactor->runReady();
    player->remove(streams[1]);
    player->start(kT, false, done.delegate());
    // One seek as a follower in the first start and one as the index stream in the second: with
    // the chosen stream gone, the role falls back to stream 0.
    EXPECT_EQ(stream(0).seeks.size(), 2u);
}

TEST_F(MultiVideoPlayerTest, DiagnosticsShowTheGroupAndEachStream) {
    addStreams(2);
    player->start(kT, false, done.delegate());
    JsonBuilder builder;
    player->writeDiagnostics(builder);
    const std::string text = builder.toString();
    EXPECT_NE(text.find("\"playbackState\":\"Seeking\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"clockPaused\":true"), std::string::npos) << text;
    EXPECT_NE(text.find("\"clockSpeed\":1.0"), std::string::npos) << text;
    // Checks only the entry of the first stream, with the id the player assigned on adding it. The
    // nested object is what the scripted controller writes.
    EXPECT_NE(text.find("\"streams\":[{\"seeking\":true,\"controller\":{\"id\":1}}"),
              std::string::npos)
        << text;
}

// Over the group's real timing manager: live gives each sync id a clock of its own,
// and a start brings every stream back to the player's clock at the time sought.
TEST(MultiVideoPlayerTimingTest, StartLeavesLiveForTheSharedClock) {
    auto time = std::make_shared<ManualTimeProvider>();
    auto reactor = std::make_shared<ManualReactor>(time);
    auto manager = std::make_shared<SynchingRenderTimingManager>(
        time, std::make_shared<DefaultRenderTimingStrategyFactory>(time));
    MultiVideoPlayer player(reactor, manager);
    auto first = std::make_shared<ScriptedStreamController>();
    auto second = std::make_shared<ScriptedStreamController>();
    // The other stream keeps the default sync id of 1, so the two get different clocks in live
    // mode.
    second->syncId = 2;
    player.add(first);
    player.add(second);

    player.startLive();
    EXPECT_NE(manager->getRenderClock(1), manager->getRenderClock());
    EXPECT_NE(manager->getRenderClock(1), manager->getRenderClock(2));

    Completions done;
    player.start(kT, false, done.delegate());
    // Already true before any answer: start() itself takes the timing manager out of live mode, so
    // the seek runs on the shared clock.
    EXPECT_EQ(manager->getRenderClock(1), manager->getRenderClock());
    EXPECT_EQ(manager->getRenderClock(2), manager->getRenderClock());
    // The first answer at 4 s sends the second stream to the same time, which is why that one can
    // answer straight away.
    first->answer(at(4), mediastat::MediaPresent);
    second->answer(at(4), mediastat::MediaPresent);
    reactor->runReady();
    ASSERT_EQ(done.results, std::vector<bool>{true});
    reactor->advance(Duration::seconds(1));
    // The clock resumed at 4 s when the seek completed and ran for one second, both for the player
    // and as seen through the sync id of a stream.
    EXPECT_EQ(manager->getRenderClock(2)->getTime(), at(5));
    EXPECT_EQ(player.getClockTime(), at(5));
}

TEST(PlaybackStateTest, TextIsTheNameOrTheNumber) {
    EXPECT_EQ(playbackStateName(VideoPlayer::Started), "Started");
    EXPECT_EQ(playbackStateName(VideoPlayer::Error), "Error");
    // The value 9 matches no named state, and such a value is shown as its number.
    EXPECT_EQ(playbackStateName(static_cast<VideoPlayer::PlaybackState>(9)), "9");
}

}  // namespace
}  // namespace quorvel
