/*
 * Drives a GenericStreamController through seeks, live starts, clock changes, track descriptions
 * and teardown, with fakes in place of the retriever, the render controller, the timing manager
 * and the reactor. Input comes from two sides: a test sends stream elements into the fake
 * retriever and then runs the reactor, or calls finishStep or report on the fake render
 * controller, which answers at once. The outcome is read from what the fakes recorded, from the
 * observer and from the seek's delegate. The fixture begins without a timing manager, so a test
 * that depends on speed or pause installs one first and sets its clock before the seek or the
 * clock notification.
 */
#include "playback/stream/generic_stream_controller.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/pipeline/track_metadata.h"
#include "foundation/diag/json_builder.h"
#include "foundation/log/logger.h"
#include "tests/support/log_capture.h"
#include "tests/support/stream_controller_doubles.h"

namespace quorvel {
namespace {

using testing::FakeRenderController;
using testing::FakeStreamRetriever;
using testing::FakeTimingManager;
using testing::HandReactor;
using testing::LogCapture;
using testing::ManualTimeProvider;

// Differs from Time(), so a seek that ended at the requested time can be told from one that ended
// at time 0.
const Time kRecorded = Time::fromSeconds(1'600'000'000);

// Stores the status the controller returns from within the callback, so the tests also prove that
// the new status is already in place when the observer is told.
class Recorder final : public StreamController::Observer {
public:
    void onLiveStatus(StreamController&, const LiveStatus& status) override {
        liveStatuses.push_back(status);
    }
    void onMediaStatusChanged(StreamController& controller) override {
        statuses.push_back(controller.getMediaStatus());
    }
    std::vector<LiveStatus> liveStatuses;
    std::vector<mediastat::MediaStatus> statuses;
};

// Receives a seek's answer. The delegate is bound to the object's address, so the object has to
// outlive the seek if the seek can still end. Counting the calls tells a missing answer from a
// repeated one.
struct SeekResult {
    int calls = 0;
    Time reached;
    mediastat::MediaStatus status = mediastat::Idle;
    void done(StreamController&, const Time& time, mediastat::MediaStatus s) {
        ++calls;
        reached = time;
        status = s;
    }
};

class StreamControllerTest : public ::testing::Test {
protected:
    // Gives the controller sync id 9 and a render controller for video alone; an audio track has
    // nowhere to go until a test adds one. The log level set here is undone in the destructor, so
    // it does not carry over to the next test.
    StreamControllerTest() {
        log::setLogLevel("streamcontroller", log::Debug);
        controller = std::make_unique<GenericStreamController>(reactor, retriever, 9);
        controller->addRenderController(mtype::Video, video);
        controller->setObserver(&observer);
        // Whatever the set-up posted to the reactor runs here, before the test body begins to
        // count anything.
        reactor->runReady();
    }
    ~StreamControllerTest() override { log::resetLogLevels(); }

    // The stream id 77 comes back together with sync id 9 when the controller leaves the timing
    // group on destruction.
    void useTiming() { controller->setRenderTimingManager(timing, 77); }
    // Changes the clock without telling the controller. A seek reads the new values by itself; a
    // stream already running needs onRenderClockChanged afterwards.
    void setClock(double speed, bool paused) {
        timing->clock->setSpeed(speed);
        timing->clock->setPaused(paused);
    }
    void seek(SeekResult& result, dir::Direction direction = dir::Forwards) {
        controller->seek(kRecorded, direction, false, makeDelegate<&SeekResult::done>(&result));
    }
    // Offers a track description through the retriever and the demultiplexer.
    void describe(int32_t trackId, mtype::MediaType type) {
        // The element carries a description and no sample, which is enough to create the track.
        // The reactor has to run before the controller's reaction can be checked.
        auto metadata = std::make_shared<TrackMetadata>();
        metadata->trackId = trackId;
        metadata->trackInfo.mediaType = type;
        metadata->trackInfo.codec = type == mtype::Video ? mtype::H264 : mtype::G711;
        ASSERT_TRUE(retriever->send(MediaStreamElement{metadata, nullptr, 1}));
        ASSERT_TRUE(reactor->runReady());
    }
    std::string diagnostics() {
        // The controller adds its fields to an object the caller has opened, hence makeObject
        // before the call.
        JsonBuilder builder;
        builder.makeObject();
        controller->writeDiagnostics(builder);
        return builder.toString();
    }

    std::shared_ptr<ManualTimeProvider> time = std::make_shared<ManualTimeProvider>();
    std::shared_ptr<HandReactor> reactor = std::make_shared<HandReactor>(time);
    std::shared_ptr<FakeStreamRetriever> retriever = std::make_shared<FakeStreamRetriever>();
    std::shared_ptr<FakeRenderController> video = std::make_shared<FakeRenderController>();
    std::shared_ptr<FakeTimingManager> timing = std::make_shared<FakeTimingManager>(time);
    Recorder observer;
    // Declared last and therefore destroyed first, while the observer it points to and the fakes
    // still exist.
    std::unique_ptr<GenericStreamController> controller;
};

TEST_F(StreamControllerTest, SeekStartsTheRetrieverAsTheClockAsks) {
    struct Case {
        double speed;
        bool paused;
        bool force;
        // What the host asks for; it goes unchanged to the render controller as the step
        // direction.
        dir::Direction seekDir;
        std::string kind;
        // What the retriever is told. On a running clock the sign of the speed decides: at -4.0 a
        // forwards seek still starts the retriever backwards. On a paused clock a plain start
        // follows the seek's direction, while forced I-frames start forwards.
        dir::Direction startDir;
        Duration interval;
        // The direction in which the stream plays on after the step, as handed to the render
        // controller.
        dir::Direction streamDir;
    };
    const Case cases[] = {
        {8.0, false, false, dir::Forwards, "iframes", dir::Forwards, Duration::seconds(1),
         dir::Forwards},
        {1.5, false, false, dir::Forwards, "start", dir::Forwards, Duration(), dir::Forwards},
        {1.0, false, true, dir::Forwards, "iframes", dir::Forwards, Duration::milliseconds(125),
         dir::Forwards},
        // Paused: the retriever searches in the seek's direction, the stream plays forwards.
        {1.0, true, false, dir::Backwards, "start", dir::Backwards, Duration(), dir::Forwards},
        {1.0, true, true, dir::Backwards, "iframes", dir::Forwards, Duration::milliseconds(125),
         dir::Forwards},
        {-4.0, false, false, dir::Forwards, "iframes", dir::Backwards, Duration::milliseconds(500),
         dir::Backwards},
        {-0.5, false, false, dir::Forwards, "iframes", dir::Backwards,
         Duration::microseconds(62'500), dir::Backwards},
    };
    useTiming();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "speed " << c.speed << " paused " << c.paused << " force " << c.force);
        setClock(c.speed, c.paused);
        controller->setForceIframes(c.force);
        SeekResult result;
        seek(result, c.seekDir);
        ASSERT_FALSE(retriever->starts.empty());
        const auto& start = retriever->starts.back();
        EXPECT_EQ(start.kind, c.kind);
        EXPECT_EQ(start.direction, c.startDir);
        EXPECT_EQ(start.interval, c.interval);
        EXPECT_EQ(start.time, kRecorded);
        ASSERT_FALSE(video->steps.empty());
        EXPECT_EQ(video->steps.back().stepDirection, c.seekDir);
        EXPECT_EQ(video->steps.back().streamDirection, c.streamDir);
        // Ends the seek while its result is still in scope, so the next case begins with no seek
        // in progress.
        video->finishStep(kRecorded, mediastat::MediaPresent);
        EXPECT_EQ(result.calls, 1);
    }
}

// Every clock change is passed on to the render controller, but the retriever is restarted just
// for those that alter the direction or the I-frame interval. Hence three clock changes are
// counted at the end against two restarts.
TEST_F(StreamControllerTest, ClockChangeRestartsOnlyWhenDirectionOrIntervalChanges) {
    LogCapture log("streamcontroller");
    useTiming();
    SeekResult result;
    seek(result);
    video->finishStep(kRecorded, mediastat::MediaPresent);
    const size_t startsAfterSeek = retriever->starts.size();

    // 2.0 is exactly the default smooth limit, and the limit is inclusive: the stream keeps
    // playing frame by frame.
    setClock(2.0, false);
    controller->onRenderClockChanged();
    EXPECT_EQ(retriever->starts.size(), startsAfterSeek);
    EXPECT_EQ(video->clockChanges, 1);

    // Past the limit, I-frames are needed 3/8 s = 375 ms apart. The direction is still forwards,
    // so the log line names the interval as the sole cause.
    setClock(3.0, false);
    controller->onRenderClockChanged();
    ASSERT_EQ(retriever->starts.size(), startsAfterSeek + 1);
    EXPECT_EQ(retriever->starts.back().kind, "iframes");
    EXPECT_EQ(retriever->starts.back().interval, Duration::milliseconds(375));
    EXPECT_TRUE(log.contains(controller->logTag() +
                             " Restarting stream: Direction change: false, interval change: true"));

    // Backwards play needs I-frames even at a speed within the smooth limit. The interval becomes
    // 1/8 s = 125 ms, so direction and interval both change, yet there is a single restart.
    setClock(-1.0, false);
    controller->onRenderClockChanged();
    ASSERT_EQ(retriever->starts.size(), startsAfterSeek + 2);
    EXPECT_EQ(retriever->starts.back().direction, dir::Backwards);
    EXPECT_EQ(retriever->starts.back().interval, Duration::milliseconds(125));
    EXPECT_EQ(video->clockChanges, 3);
}

// The same change to -1.0 restarts a recording. A live stream does not follow the clock, so the
// one start counted is startLive's own, and the render controller is not told either.
TEST_F(StreamControllerTest, ClockChangeWhileLiveTouchesNothing) {
    useTiming();
    controller->startLive();
    setClock(-1.0, false);
    controller->onRenderClockChanged();
    EXPECT_EQ(retriever->starts.size(), 1u);
    EXPECT_EQ(video->clockChanges, 0);
}

// Session ids count up from 1 across live starts and seeks alike: two live starts reach 2, the
// seek reaches 3. The retriever and the render controller must agree on the number, or samples of
// the current start could not be told from older ones.
TEST_F(StreamControllerTest, EveryStartNumbersANewSessionForControllersAndRetriever) {
    controller->startLive();
    controller->startLive();
    EXPECT_EQ(retriever->starts.size(), 2u);
    EXPECT_EQ(retriever->sessionId, 2u);
    EXPECT_EQ(video->sessionId, 2u);
    SeekResult result;
    seek(result);
    EXPECT_EQ(retriever->sessionId, 3u);
    EXPECT_EQ(video->sessionId, 3u);
    EXPECT_GE(video->clears, 1);
}

// The first seek begins with nothing shown, so the observer hears Starting and then MediaPresent.
// The second begins while media is shown: the status stays MediaPresent and the count stays at
// two.
TEST_F(StreamControllerTest, SeekNotifiesStartingOnlyWhenNoMediaIsShownAndEndsOnce) {
    SeekResult first;
    seek(first);
    EXPECT_EQ(observer.statuses, std::vector<mediastat::MediaStatus>{mediastat::Starting});
    // The step ends one second after the requested time; the delegate must get the time reached,
    // not the time asked for.
    video->finishStep(kRecorded + Duration::seconds(1), mediastat::MediaPresent);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(first.reached, kRecorded + Duration::seconds(1));
    EXPECT_EQ(controller->getMediaStatus(), mediastat::MediaPresent);
    EXPECT_EQ(observer.statuses.size(), 2u);

    SeekResult second;
    seek(second);
    EXPECT_EQ(observer.statuses.size(), 2u);
    EXPECT_EQ(controller->getMediaStatus(), mediastat::MediaPresent);
    EXPECT_FALSE(controller->isLive());
}

// Replacing a seek drops its delegate without calling it, so when the step ends just the newer
// caller gets an answer.
TEST_F(StreamControllerTest, SecondSeekReplacesTheFirstWithoutRefusal) {
    SeekResult first;
    SeekResult second;
    seek(first);
    EXPECT_NO_THROW(seek(second));
    EXPECT_EQ(video->steps.size(), 2u);
    video->finishStep(kRecorded, mediastat::MediaPresent);
    EXPECT_EQ(first.calls, 0);
    EXPECT_EQ(second.calls, 1);

    // A seek whose caller wants no report is still in progress until it ends.
    controller->seek(kRecorded, dir::Forwards, false, StreamController::SeekDone());
    EXPECT_NO_THROW(seek(second));
    // Two steps from the seeks above, one from the seek without a delegate and one from the seek
    // that replaced it make four.
    EXPECT_EQ(video->steps.size(), 4u);
}

TEST_F(StreamControllerTest, SeekWithoutMasterIsRefusedUnchanged) {
    // Shares the fixture's retriever, whose own controller never starts in this test, so an empty
    // start list shows that the refused seek left the retriever alone.
    auto bare = std::make_unique<GenericStreamController>(reactor, retriever, 1);
    SeekResult result;
    EXPECT_THROW(
        bare->seek(kRecorded, dir::Forwards, false, makeDelegate<&SeekResult::done>(&result)),
        std::logic_error);
    EXPECT_EQ(bare->getMediaStatus(), mediastat::Idle);
    EXPECT_TRUE(retriever->starts.empty());
}

// With no track described yet, there is no track through which an end or an error could travel, so
// the controller itself has to finish the seek or the start.
TEST_F(StreamControllerTest, StreamEventsBeforeAnyTrackEndTheStart) {
    // End of stream during a seek: the seek ends with no media at time 0.
    SeekResult result;
    seek(result);
    ASSERT_TRUE(retriever->send(StreamEvent{streamevent::EndOfStream, streamerror::NoError}));
    reactor->runReady();
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.reached, Time());
    EXPECT_EQ(result.status, mediastat::NoMediaPresent);
    EXPECT_GE(video->resets, 1);

    // The same with nothing in progress changes nothing.
    const size_t notified = observer.statuses.size();
    ASSERT_TRUE(retriever->send(StreamEvent{streamevent::EndOfStream, streamerror::NoError}));
    reactor->runReady();
    EXPECT_EQ(observer.statuses.size(), notified);

    // An error while starting live is the stream's error.
    controller->startLive();
    ASSERT_TRUE(retriever->send(StreamEvent{streamevent::Error, streamerror::NotAuthorized}));
    reactor->runReady();
    EXPECT_EQ(controller->getMediaStatus(), mediastat::Error);
    EXPECT_EQ(controller->getStreamError(), streamerror::NotAuthorized);
    EXPECT_EQ(observer.statuses.back(), mediastat::Error);
}

TEST_F(StreamControllerTest, VideoStatusFollowsTheVideoRenderController) {
    controller->startLive();
    video->report(mediastat::MediaPresent);
    EXPECT_EQ(controller->getMediaStatus(), mediastat::MediaPresent);
    int handlerCalls = 0;
    std::function<void()> handler = [&] { ++handlerCalls; };
    // Installed after the first report, so the handler counts the second one alone. The delegate
    // refers to the local std::function, which must stay alive while reports can arrive.
    controller->setStatusChangedHandler(makeDelegate<&std::function<void()>::operator()>(&handler));
    video->report(mediastat::NoMediaPresent);
    EXPECT_EQ(handlerCalls, 1);
    EXPECT_EQ(observer.statuses.back(), mediastat::NoMediaPresent);
}

// Once tracks exist a stream error reaches the controller only as the video render
// controller's status; the host must still read why.
TEST_F(StreamControllerTest, AnErrorStatusOfTheVideoTrackCarriesItsCause) {
    controller->startLive();
    for (const streamerror::StreamError error :
         {streamerror::ConnectionLost, streamerror::NotAuthorized, streamerror::DecodeError}) {
        SCOPED_TRACE(::testing::PrintToString(error));
        // Going back to MediaPresent clears the previous cause, so the error read below must come
        // from this round's report.
        video->report(mediastat::MediaPresent);
        EXPECT_EQ(controller->getStreamError(), streamerror::NoError);
        video->report(mediastat::Error, error);
        EXPECT_EQ(controller->getMediaStatus(), mediastat::Error);
        EXPECT_EQ(controller->getStreamError(), error);
    }
}

TEST_F(StreamControllerTest, TrackReachesItsRenderControllerAndReportsUnderItsId) {
    auto audio = std::make_shared<FakeRenderController>();
    controller->addRenderController(mtype::Audio, audio);
    useTiming();
    // Track ids 5 and 6 differ from the media type codes 1 and 2, so a reporter filed under the
    // wrong kind of number shows up.
    describe(5, mtype::Video);
    describe(6, mtype::Audio);
    ASSERT_EQ(video->received.size(), 1u);
    ASSERT_EQ(audio->received.size(), 1u);
    EXPECT_EQ(retriever->reporters[5], timing->reporters[mtype::Video]);
    EXPECT_EQ(retriever->reporters[6], timing->reporters[mtype::Audio]);

    // A later manager reaches the retriever under the same track ids, never under
    // the media type's code.
    auto other = std::make_shared<FakeTimingManager>(time);
    controller->setRenderTimingManager(other, 78);
    EXPECT_EQ(retriever->reporters[5], other->reporters[mtype::Video]);
    EXPECT_EQ(retriever->reporters[6], other->reporters[mtype::Audio]);
    EXPECT_EQ(retriever->reporters.count(1), 0u);
    EXPECT_EQ(retriever->reporters.count(2), 0u);
    // The render controller must switch to the new manager's reporter as well, not just the
    // retriever.
    EXPECT_EQ(video->reporter, other->reporters[mtype::Video]);
}

// The first video track keeps the render controller, and the second is logged and dropped. The
// audio track is dropped because the fixture registers a render controller for video alone.
TEST_F(StreamControllerTest, SecondTrackOfAMediaTypeAndUnknownTypesAreIgnored) {
    LogCapture log("streamcontroller");
    describe(1, mtype::Video);
    describe(2, mtype::Video);
    describe(3, mtype::Audio);
    EXPECT_EQ(video->received.size(), 1u);
    EXPECT_TRUE(log.contains(controller->logTag() + " No render controller for track type audio"));
    EXPECT_TRUE(
        log.contains(controller->logTag() +
                     " handleTrackInfo(video/h264): Already have track with this media type"));
}

TEST_F(StreamControllerTest, TrackIdOutsideTheTableIsRefusedBeforeAnyBuffer) {
    TrackInfo info;
    info.mediaType = mtype::Video;
    info.codec = mtype::H264;
    // Calls the controller directly, past the demultiplexer, with ids below and above the valid
    // range.
    for (const int32_t badId : {0, 33, -1}) {
        EXPECT_NO_THROW(controller->handleTrackInfo(badId, info));
    }
    // A refused id must leave no track entry behind. A leftover one would turn track 4 below into
    // a second video track, which the controller ignores.
    EXPECT_EQ(diagnostics().find("bufferManager"), std::string::npos);
    // The stream's own track still gets its buffer afterwards.
    describe(4, mtype::Video);
    EXPECT_EQ(video->received.size(), 1u);
    EXPECT_NE(diagnostics().find("bufferManager"), std::string::npos);
}

// A recording playing forwards frame by frame can go live without a new start; the render
// controller merely gets its clock set again. Backwards play has I-frames in the wrong order for
// that, so the retriever is started live.
TEST_F(StreamControllerTest, SetLiveRestartsLiveOnlyAfterIFrameOrBackwardsPlay) {
    useTiming();
    SeekResult forwards;
    seek(forwards);
    video->finishStep(kRecorded, mediastat::MediaPresent);
    const int clockSets = video->clockSets;
    controller->setLive(true);
    EXPECT_EQ(retriever->starts.back().kind, "start");
    EXPECT_GT(video->clockSets, clockSets);

    setClock(-1.0, false);
    SeekResult backwards;
    seek(backwards);
    video->finishStep(kRecorded, mediastat::MediaPresent);
    controller->setLive(true);
    EXPECT_EQ(retriever->starts.back().kind, "live");
    EXPECT_TRUE(controller->isLive());
}

TEST_F(StreamControllerTest, StopClearsWithoutNotifyingOrCallingTheSeek) {
    SeekResult result;
    seek(result);
    // Taken after the seek, whose Starting has already been notified, so any growth would come
    // from stop.
    const size_t notified = observer.statuses.size();
    controller->stop();
    EXPECT_EQ(controller->getMediaStatus(), mediastat::Idle);
    EXPECT_EQ(observer.statuses.size(), notified);
    EXPECT_EQ(result.calls, 0);
    EXPECT_GE(video->resets, 1);
}

// Each case stops an operation and then lets a late report arrive from the retriever or the render
// controller. Until the next start, such reports must leave the status at Idle, the error at
// NoError, and the observer, the handler and the seek's delegate uncalled.
TEST_F(StreamControllerTest, NothingOfAStoppedOperationReachesTheObserver) {
    struct Case {
        const char* name;
        // Chooses the operation to stop: a live start if true, otherwise a seek.
        bool live;
        std::function<void()> report;
    };
    const Case cases[] = {
        {"frames of the stopped session still shown", true,
         [this] { video->report(mediastat::MediaPresent); }},
        {"the device's live status", true,
         [this] {
             ASSERT_TRUE(retriever->send(LiveStatus{true, kRecorded}));
             reactor->runReady();
         }},
        {"an error while the stopped stream was live", true,
         [this] {
             ASSERT_TRUE(
                 retriever->send(StreamEvent{streamevent::Error, streamerror::ConnectionLost}));
             reactor->runReady();
         }},
        {"the end of a stopped seek's recording", false,
         [this] {
             ASSERT_TRUE(
                 retriever->send(StreamEvent{streamevent::EndOfStream, streamerror::NoError}));
             reactor->runReady();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SeekResult result;
        if (c.live) {
            controller->startLive();
        } else {
            seek(result);
        }
        int handlerCalls = 0;
        std::function<void()> handler = [&] { ++handlerCalls; };
        controller->setStatusChangedHandler(
            makeDelegate<&std::function<void()>::operator()>(&handler));
        controller->stop();
        const size_t notified = observer.statuses.size();
        c.report();
        EXPECT_EQ(observer.statuses.size(), notified);
        EXPECT_TRUE(observer.liveStatuses.empty());
        EXPECT_EQ(handlerCalls, 0);
        EXPECT_EQ(result.calls, 0);
        EXPECT_EQ(controller->getMediaStatus(), mediastat::Idle);
        EXPECT_EQ(controller->getStreamError(), streamerror::NoError);
        // The handler is local to this round, so the controller must let go of it before the next
        // round begins.
        controller->setStatusChangedHandler(Delegate<void()>());
    }
    // The next start reports again.
    controller->startLive();
    video->report(mediastat::MediaPresent);
    ASSERT_TRUE(retriever->send(LiveStatus{true, kRecorded}));
    reactor->runReady();
    EXPECT_EQ(observer.statuses.back(), mediastat::MediaPresent);
    EXPECT_EQ(observer.liveStatuses.size(), 1u);
}

// A seek's answer belongs to the observer that was set when it was asked. Changing the observer
// drops the delegate but not the seek, which still ends and updates the status.
TEST_F(StreamControllerTest, ANewObserverGetsNoAnswerToTheSeekAskedForTheOldOne) {
    // The replacing case comes last, so the fixture's observer is in place again for the check
    // after the loop.
    for (Recorder* next : {static_cast<Recorder*>(nullptr), &observer}) {
        SCOPED_TRACE(next == nullptr ? "observer cleared" : "observer replaced");
        Recorder old;
        controller->setObserver(&old);
        SeekResult result;
        seek(result);
        controller->setObserver(next);
        const size_t heard = old.statuses.size();
        video->finishStep(kRecorded, mediastat::MediaPresent);
        EXPECT_EQ(result.calls, 0);
        EXPECT_EQ(old.statuses.size(), heard) << "the old observer hears no more";
        // The seek itself has ended; the stream shows what it found.
        EXPECT_EQ(controller->getMediaStatus(), mediastat::MediaPresent);
    }
    // The observer that asked, unchanged, gets its answer.
    SeekResult result;
    seek(result);
    // Setting the observer that is already set counts as no change, so the pending answer
    // survives.
    controller->setObserver(&observer);
    video->finishStep(kRecorded, mediastat::MediaPresent);
    EXPECT_EQ(result.calls, 1);
}

TEST_F(StreamControllerTest, DestructionEndsThePendingStepAndLeavesTheGroup) {
    useTiming();
    SeekResult result;
    seek(result);
    // The test's own pointers keep the fakes alive, so what the destructor did to them can be read
    // afterwards.
    controller.reset();
    // Both callbacks lead into the controller, so they have to be gone once it is destroyed, or a
    // later step or status would reach a dead object.
    EXPECT_FALSE(video->stepDone);
    EXPECT_FALSE(video->statusHandler);
    ASSERT_EQ(timing->removed.size(), 1u);
    EXPECT_EQ(timing->removed[0], std::make_pair(uint64_t{77}, uint32_t{9}));
    EXPECT_EQ(result.calls, 0);
}

// The seek fields appear while a seek is pending and are absent before it; the strict flag is
// false because the fixture's helper seeks that way.
TEST_F(StreamControllerTest, DiagnosticsShowTheSeekOnlyWhileOneIsInProgress) {
    EXPECT_EQ(diagnostics().find("seekTime"), std::string::npos);
    SeekResult result;
    seek(result);
    const std::string during = diagnostics();
    EXPECT_NE(during.find("\"seekTime\""), std::string::npos);
    EXPECT_NE(during.find("\"seekStrict\":false"), std::string::npos);
    EXPECT_NE(during.find("\"syncId\":9"), std::string::npos);
    EXPECT_NE(during.find("\"mediaType\":\"video\""), std::string::npos);
}

TEST_F(StreamControllerTest, ForwardsHostCallsToTheRetriever) {
    controller->setStreamName("main");
    controller->switchLiveStream(Uri("rtsp://device/second"));
    EXPECT_EQ(retriever->streamName, "main");
    EXPECT_EQ(retriever->streamUrl, "rtsp://device/second");
    EXPECT_TRUE(controller->isTranscoded());
    // The test never hands over a log tag; the controller has given the retriever its own, so the
    // log lines of both can be matched.
    EXPECT_EQ(retriever->logTag, controller->logTag());
    EXPECT_EQ(controller->getSyncId(), 9u);
}

}  // namespace
}  // namespace quorvel
