/*
 * Runs a real RyxStreamRetriever on a reactor thread between doubles worked by hand. A test
 * completes the connect attempts, plays the device by calling the connection's handler, and reads
 * what the sink collected. The retriever is touched only inside loop.runSync(); what it posts or
 * times runs between those blocks and is awaited with waitOnLoop(). Token validity follows a
 * manual clock, while the keep-alive, reconnect and answer intervals pass in real time. The GOP
 * cache also has a test of its own, without a retriever.
 */
#include "clients/retriever/ryx_stream_retriever.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clients/control/start_stream_request.h"
#include "foundation/base/time_provider.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "tests/support/loop_wait.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/retriever_doubles.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::CountingSink;
using testing::HandConnectClient;
using testing::HandConnection;
using testing::HandTokenRequester;

// The upper bound of a wait for something that must happen; the one wait for something that must
// not happen uses its own, shorter time.
constexpr auto kWait = 5s;
// A fixed start keeps the sample times and request parameters the same in each run.
const Time kBase = Time::fromSeconds(1'700'000'000);

// The wall clock the token validity is measured on; it moves only when the test
// moves it. Read on the loop thread while the test thread sets it.
class TestClock : public TimeProvider {
public:
    explicit TestClock(Time start) : micros_(start.toTimestamp()) {}
    Time now() override { return Time(micros_.load()); }
    SteadyTime steadyNow() override { return SteadyTime(steady_.load()); }
    // Moves both clocks by the same amount, in two separate atomic steps. The tests call it
    // between runSync() blocks, so that a test step on the loop sees either both moved or neither.
    void advance(Duration d) {
        micros_ += static_cast<uint64_t>(d.totalMicroseconds());
        steady_ += d.totalMicroseconds();
    }

private:
    std::atomic<uint64_t> micros_;
    std::atomic<int64_t> steady_{0};
};

// Test times are whole seconds from kBase, so at(12) - at(10) is 2 s and at(0) is kBase itself.
Time at(int64_t seconds) {
    return kBase + Duration::seconds(seconds);
}

// Intervals short enough for real-clock tests; the token clock is the manual one.
RetrieverSettings shortSettings() {
    RetrieverSettings settings;
    settings.keepAliveInterval = Duration::milliseconds(30);
    settings.reconnectInterval = Duration::milliseconds(30);
    // Longer than kWait, so that a test which leaves a start unanswered is not cut short by the
    // timeout. The test of the timeout itself sets 50 ms.
    settings.startResponseTimeout = Duration::seconds(30);
    return settings;
}

// Owns the loop, the doubles and the retriever under test. The helpers play the device's side, and
// those that touch the retriever or a connection must be called on the loop thread.
class RetrieverTest : public ::testing::Test {
public:
    RetrieverTest() {
        // The retriever belongs to the loop: it is made, used and released there.
        loop.runSync([&] { make(shortSettings()); });
    }
    ~RetrieverTest() override {
        // Released on the loop thread, and the retriever before the connections it may still be
        // attached to. The drain afterwards lets tasks already posted run while the loop and the
        // doubles still exist.
        loop.runSync([&] {
            retriever.reset();
            connections.clear();
        });
        testing::drainLoop(loop);
    }

    // Also replaces the retriever of an earlier case, whose reference is dropped by the
    // assignment. The client and the sink are shared by all retrievers of a test, so the table
    // tests clear the sink's elements themselves where they count them.
    void make(const RetrieverSettings& settings) {
        retriever = std::make_shared<RyxStreamRetriever>(loop.reactor(), client, "camera-1", "main",
                                                         Uri("rtsp://cam/main"), settings);
        // The pipeline gets the sink as a weak pointer; the fixture's CountingSink keeps it alive.
        connectPipeline(retriever->source(), std::weak_ptr<StreamPipelineSink>(sink.sink),
                        loop.reactor());
    }

    // Completes the pending attempt with a new connection (loop thread).
    HandConnection& connectNow() {
        auto connection = std::make_shared<HandConnection>();
        // Kept here so that the returned reference stays valid after the retriever drops the
        // connection. It refers to the shared object, not to the vector's slot, so later
        // connections do not move it.
        connections.push_back(connection);
        client->complete(connection);
        return *connection;
    }
    // Needs at least one completed connection: back() of an empty vector is undefined.
    HandConnection& last() { return *connections.back(); }

    // The device accepts the latest start and opens its section (loop thread).
    void accept(HandConnection& connection) {
        const ryx::ControlMessage start = connection.starts().back();
        ryx::ControlMessage response;
        // Code 1 with kind 1 is the answer to a start. The status is left at its default, which
        // the retriever takes as success.
        response.code = 1;
        response.kind = 1;
        // An answer is taken only if its sequence matches the latest command in the lower 16 bits,
        // so it is copied from the request.
        response.sequence = start.sequence;
        connection.handler()->handleControlMessage(response);
        ryx::SectionHeader section;
        // The section must carry the cookie of the latest request. Until it does, the retriever
        // treats samples as those of an earlier stream and discards them.
        section.cookie = std::stoi(start.parameters.at("cookie"));
        connection.handler()->handleSectionHeader(section);
    }
    // Track 1 is video and track 2 audio throughout the tests. Without these headers a sample is
    // counted but dropped as one of an unknown track.
    void describe(HandConnection& connection) {
        tkx::TrackHeader video;
        video.mediaType = mtype::Video;
        video.codecType = mtype::H264;
        video.clockRate = 90000;
        connection.handler()->handleTrackHeader({1, video});
        tkx::TrackHeader audio;
        audio.mediaType = mtype::Audio;
        audio.codecType = mtype::G711;
        audio.clockRate = 8000;
        connection.handler()->handleTrackHeader({2, audio});
    }
    // Connects, accepts a live start and describes both tracks (loop thread).
    HandConnection& liveStream() {
        // The order is that of a real stream: request, connection, answer with section, then track
        // headers. The new section is therefore already in the sink when this returns, and tests
        // that count events include it.
        retriever->startLive();
        HandConnection& connection = connectNow();
        accept(connection);
        describe(connection);
        return connection;
    }
    // The clean flag marks a key frame, from which a replay can begin. The size matters only to
    // the cache's byte bound.
    MediaSamplePtr sample(uint32_t track, Time when, bool clean = false, uint64_t bytes = 16) {
        MediaSamplePtr made = samplePool->allocateSample(track, bytes);
        made->info.time = when;
        made->info.clean = clean;
        return made;
    }
    void notify(HandConnection& connection, uint32_t code,
                std::map<std::string, std::string> parameters) {
        ryx::ControlMessage message;
        message.code = code;
        // Kind 2 is a notification. The tests send code 100 for the live status and 101 for the
        // end of the data.
        message.kind = 2;
        message.parameters = std::move(parameters);
        connection.handler()->handleControlMessage(message);
    }

    // Declared before the loop, whose reactor is built from it. Members are destroyed in reverse
    // order, so the connections and the retriever go before the loop and the clock.
    std::shared_ptr<TestClock> time = std::make_shared<TestClock>(kBase);
    testing::ReactorThread loop{std::make_shared<AsioReactor>(time)};
    std::shared_ptr<BufferPool> buffers = std::make_shared<BufferPool>(1024);
    std::shared_ptr<SamplePool> samplePool = std::make_shared<SamplePool>(buffers);
    std::shared_ptr<HandConnectClient> client = std::make_shared<HandConnectClient>();
    CountingSink sink;
    std::shared_ptr<RyxStreamRetriever> retriever;
    std::vector<std::shared_ptr<HandConnection>> connections;
};

// ---- Requests, connection and token

TEST_F(RetrieverTest, EachStartFormGoesOutOnceConnectedWithCookieWindowAndResolution) {
    // Each case pairs a start call with the request the builder makes for the same values. The
    // target's cookie, names and sizes are filled in once below, so the table holds only what
    // differs.
    struct Case {
        const char* what;
        std::function<void(RyxStreamRetriever&)> start;
        std::function<ryx::ControlMessage(const ryx::StreamRequestTarget&)> expected;
    };
    const Case cases[] = {
        {"live", [](RyxStreamRetriever& r) { r.startLive(); },
         [](const auto& target) { return ryx::liveStartRequest(1, target, "rtsp://cam/main"); }},
        {"recorded backwards", [](RyxStreamRetriever& r) { r.start(at(5), dir::Backwards); },
         [](const auto& target) {
             return ryx::recordedStartRequest(1, target, at(5), dir::Backwards, false);
         }},
        {"strict", [](RyxStreamRetriever& r) { r.startStrict(at(5), dir::Forwards); },
         [](const auto& target) {
             return ryx::recordedStartRequest(1, target, at(5), dir::Forwards, true);
         }},
        {"I-frames",
         [](RyxStreamRetriever& r) { r.startIFrames(at(5), dir::Backwards, Duration::seconds(4)); },
         [](const auto& target) {
             return ryx::iFrameStartRequest(1, target, at(5), Duration::seconds(4), dir::Backwards);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        loop.runSync([&] {
            connections.clear();
            // A new retriever for each case sets the sequence and the cookie back, so that both
            // are 1 in its first request.
            make(shortSettings());
            // The height of 0 means no limit was set: the expected target leaves maxHeight at its
            // default and sets only the width.
            retriever->setMaxResolution({640, 0});
            c.start(*retriever);
            // The start came before the connection, so the request is held back until the connect
            // attempt completes and goes out within this call.
            HandConnection& connection = connectNow();
            ASSERT_EQ(connection.starts().size(), 1u);
            ryx::StreamRequestTarget target;
            target.cameraId = "camera-1";
            target.streamName = "main";
            target.cookie = 1;
            target.maxWidth = 640;
            const ryx::ControlMessage expected = c.expected(target);
            EXPECT_EQ(connection.starts()[0].parameters, expected.parameters);
            // The window told to the device equals the number of queued samples at which the
            // retriever refuses the next one.
            EXPECT_EQ(connection.starts()[0].parameters.at("maxinflight"), "32");
            EXPECT_EQ(connection.handler(), retriever.get());
        });
    }
}

// The second start replaces the first while the one connect attempt is pending. The first has
// already used up cookie 1, so the single request sent carries cookie 2 and the second start's
// time.
TEST_F(RetrieverTest, TwoStartsBeforeTheConnectionSendOneRequestForTheSecond) {
    loop.runSync([&] {
        retriever->start(at(1), dir::Forwards);
        retriever->start(at(9), dir::Forwards);
        EXPECT_EQ(client->attempts, 1);
        HandConnection& connection = connectNow();
        ASSERT_EQ(connection.starts().size(), 1u);
        EXPECT_EQ(connection.starts()[0].parameters.at("cookie"), "2");
        EXPECT_EQ(connection.starts()[0].parameters.at("startTime"),
                  std::to_string(at(9).toTimestamp()));
        // Without a token requester the parameter is left out rather than sent empty.
        EXPECT_EQ(connection.starts()[0].parameters.count("authToken"), 0u);
    });
}

// A token valid for 60 s is used for 50 s, as it is renewed 10 s early. The clock is moved to 49
// s, where it is reused, and then to 51 s, where a new one is asked for.
TEST_F(RetrieverTest, TokenIsReusedWithinItsValidityLessTheMarginAndAskedAgainWithoutOne) {
    auto requester = std::make_shared<HandTokenRequester>();
    loop.runSync([&] {
        retriever->setTokenRequester(requester);
        retriever->startLive();
        HandConnection& connection = connectNow();
        // The connection is up, but the start waits for the requester's answer.
        EXPECT_TRUE(connection.starts().empty()) << "no request before the token";
        ASSERT_EQ(requester->requests, 1);
        ASSERT_TRUE(requester->answer(true, "secret-1", Duration::seconds(60)));
        ASSERT_EQ(connection.starts().size(), 1u);
        EXPECT_EQ(connection.starts()[0].parameters.at("authToken"), "secret-1");
    });
    // 49 s is still inside the 50 s of use: no second request is made, and the start goes out at
    // once with the first token.
    time->advance(Duration::seconds(49));
    loop.runSync([&] {
        retriever->startLive();
        EXPECT_EQ(requester->requests, 1);
        EXPECT_EQ(last().starts().back().parameters.at("authToken"), "secret-1");
    });
    // Now 51 s after the first answer. The old token would be valid for another 9 s, less than the
    // margin.
    time->advance(Duration::seconds(2));
    loop.runSync([&] {
        retriever->startLive();
        EXPECT_EQ(requester->requests, 2) << "renewed 10 s before it expires";
        // A zero validity still serves the start that waited for it. The next start finds no
        // usable token and asks a third time.
        ASSERT_TRUE(requester->answer(true, "secret-2", Duration()));
        EXPECT_EQ(last().starts().back().parameters.at("authToken"), "secret-2");
        retriever->startLive();
        EXPECT_EQ(requester->requests, 3) << "a token without validity serves one request";
    });
}

// A refusal ends the attempt as a whole: no start is sent, the handler is detached from the
// connection, and the sink gets a single NotAuthorized error.
TEST_F(RetrieverTest, RefusedTokenReportsNotAuthorizedAndDropsTheConnection) {
    auto requester = std::make_shared<HandTokenRequester>();
    loop.runSync([&] {
        retriever->setTokenRequester(requester);
        retriever->startLive();
        HandConnection& connection = connectNow();
        ASSERT_TRUE(requester->answer(false, "", Duration()));
        EXPECT_TRUE(connection.starts().empty());
        EXPECT_EQ(connection.handler(), nullptr);
        EXPECT_EQ(retriever->connectState(), RyxStreamRetriever::ConnectState::NotConnected);
        ASSERT_EQ(sink.events().size(), 1u);
        EXPECT_EQ(sink.events()[0].type, streamevent::Error);
        EXPECT_EQ(sink.events()[0].error, streamerror::NotAuthorized);
    });
}

// A long-poll transport refuses a start whose token makes it too large; it must not
// leave the stream starting for ever.
TEST_F(RetrieverTest, StartTheConnectionCannotCarryFailsTheStreamAndKeepsTheConnection) {
    loop.runSync([&] {
        retriever->startLive();
        auto connection = std::make_shared<HandConnection>();
        // With a refusal text set, the connection throws when the start is handed to it. The
        // retriever catches that, resets the stream and queues the error at once, without starting
        // the answer timer.
        connection->refusal = "Header too large";
        connections.push_back(connection);
        client->complete(connection);
        ASSERT_EQ(sink.events().size(), 1u);
        EXPECT_EQ(sink.events()[0].type, streamevent::Error);
        EXPECT_NE(sink.events()[0].error, streamerror::NoError);
        // The connection itself is sound, so the retriever stays attached to it.
        EXPECT_EQ(connection->handler(), retriever.get());
        EXPECT_FALSE(client->attemptPending()) << "no reconnect: the next start tries again";
        connection->refusal.clear();
        // With the refusal gone the next start uses the same connection; the refused one is not
        // among its sent starts.
        retriever->start(at(1), dir::Forwards);
        EXPECT_EQ(connection->starts().size(), 1u);
    });
}

// The status alone decides how the stream ends: 3 is an ordinary end, 5 and 7 have errors of their
// own, and 4 and the unlisted 1000 both give SenderError. The connection serves all five cases in
// turn.
TEST_F(RetrieverTest, RefusedStartEndsTheStreamByStatusAndKeepsTheConnection) {
    const struct {
        uint32_t status;
        streamevent::StreamEventType type;
        streamerror::StreamError error;
    } cases[] = {
        {3, streamevent::EndOfStream, streamerror::NoError},
        {5, streamevent::Error, streamerror::NotAuthorized},
        {7, streamevent::Error, streamerror::StreamLimitReached},
        {4, streamevent::Error, streamerror::SenderError},
        {1000, streamevent::Error, streamerror::SenderError},
    };
    loop.runSync([&] { retriever->startLive(); });
    loop.runSync([&] { connectNow(); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        loop.runSync([&] {
            sink.elements.clear();
            // No sample was ever taken, so the cache is empty and the start goes to the device,
            // which can then refuse it.
            retriever->start(at(1), dir::Forwards);
            ryx::ControlMessage response;
            response.code = 1;
            response.kind = 1;
            // Read after the start, since an answer with an earlier sequence would be ignored and
            // the sink would stay empty.
            response.sequence = last().starts().back().sequence;
            response.status = c.status;
            last().handler()->handleControlMessage(response);
            ASSERT_EQ(sink.events().size(), 1u);
            EXPECT_EQ(sink.events()[0].type, c.type);
            EXPECT_EQ(sink.events()[0].error, c.error);
            // A refusal is the device's answer, not a lost connection, so no new connection is
            // made.
            EXPECT_EQ(connections.size(), 1u);
            EXPECT_EQ(last().handler(), retriever.get());
        });
    }
}

// The first half has a free sink, which gets the failure within the call. The second has a busy
// one, where two errors must wait in the queue, keep their order and both arrive after release().
TEST_F(RetrieverTest, ConnectFailureReachesTheSinkAlsoWhenItCannotTakeItAtOnce) {
    loop.runSync([&] {
        retriever->startLive();
        client->complete(nullptr);
        ASSERT_EQ(sink.events().size(), 1u);
        EXPECT_EQ(sink.events()[0].error, streamerror::ConnectFailed);
        sink.elements.clear();

        // A sink busy with an element when the connection is lost and the reconnect fails.
        retriever->startLive();
        HandConnection* connection = &connectNow();
        sink.holding = true;
        // The live status occupies the holding sink, so the ConnectionLost that fail() causes has
        // to stay queued.
        notify(*connection, 100, {{"isLive", "1"}});
        connection->fail();
    });
    // The reconnect is made by a timer, after 30 ms with these settings, so it is awaited between
    // two blocks.
    ASSERT_TRUE(testing::waitOnLoop(
        loop, [&] { return client->attemptPending(); }, kWait));
    loop.runSync([&] {
        // The reconnect fails while ConnectionLost is still waiting. The second error must join
        // the queue behind it, not replace it.
        client->complete(nullptr);
        sink.release();
    });
    ASSERT_TRUE(testing::waitOnLoop(
        loop, [&] { return sink.events().size() >= 2; }, kWait));
    loop.runSync([&] {
        ASSERT_EQ(sink.events().size(), 2u);
        EXPECT_EQ(sink.events()[0].error, streamerror::ConnectionLost);
        EXPECT_EQ(sink.events()[1].error, streamerror::ConnectFailed);
    });
}

// After a lost connection the retriever repeats the last kind of start by itself. Recorded and
// I-frame streams resume at the time of the last sample taken, a live stream at the present.
TEST_F(RetrieverTest, ReconnectResumesTheKindOfStreamThatWasPlaying) {
    struct Case {
        const char* what;
        std::function<void(RyxStreamRetriever&)> start;
        // The first connect fails instead of carrying a sample.
        bool firstAttemptFails;
        // Only the parameters that show the resumed kind and position; the others are not
        // compared.
        std::map<std::string, std::string> resumed;
    };
    // The sample at 20 s is the last one seen, so a backwards stream asked for at 30 s goes on
    // from 20 s and does not repeat the 10 s already played.
    const std::string sampleTime = std::to_string(at(20).toTimestamp());
    const Case cases[] = {
        {"live whose first attempt failed",
         [](RyxStreamRetriever& r) { r.startLive(); },
         true,
         {{"startTime", "now"}, {"url", "rtsp://cam/main"}}},
        {"recorded backwards",
         [](RyxStreamRetriever& r) { r.start(at(30), dir::Backwards); },
         false,
         {{"startTime", sampleTime}, {"searchDir", "1"}}},
        {"I-frames",
         [](RyxStreamRetriever& r) {
             r.startIFrames(at(30), dir::Backwards, Duration::seconds(4));
         },
         false,
         {{"startTime", sampleTime}, {"iframe", "1"}, {"interval", "4"}, {"dir", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        loop.runSync([&] {
            connections.clear();
            make(shortSettings());
            c.start(*retriever);
            // The failed attempt had no stream to lose, yet the retriever must remember that live
            // was asked for and try again by itself.
            if (c.firstAttemptFails) {
                client->complete(nullptr);
                return;
            }
            HandConnection& connection = connectNow();
            accept(connection);
            describe(connection);
            // Accepted and described first, as the sample would otherwise be dropped and leave no
            // position to resume from.
            connection.offer(sample(1, at(20), true));
            connection.fail();
        });
        ASSERT_TRUE(testing::waitOnLoop(
            loop, [&] { return client->attemptPending(); }, kWait));
        loop.runSync([&] {
            HandConnection& connection = connectNow();
            ASSERT_EQ(connection.starts().size(), 1u);
            const auto parameters = connection.starts()[0].parameters;
            for (const auto& [key, value] : c.resumed) {
                EXPECT_EQ(parameters.count(key) ? parameters.at(key) : "(absent)", value) << key;
            }
        });
    }
}

// Code 5 is the keep-alive. Two of them show that the timer repeats, and the unchanged count after
// the failure shows that it was stopped.
TEST_F(RetrieverTest, KeepAliveGoesOutWhileConnectedAndStopsWithTheConnection) {
    loop.runSync([&] {
        retriever->startLive();
        connectNow();
    });
    ASSERT_TRUE(testing::waitOnLoop(
        loop, [&] { return last().count(5) >= 2; }, kWait));
    size_t sent = 0;
    loop.runSync([&] {
        last().fail();
        // Counted in the same block as the failure, so no timer can fire on the loop between the
        // two.
        sent = last().count(5);
    });
    // The reconnect attempt stays pending: no new connection, no keep-alive.
    ASSERT_TRUE(testing::waitOnLoop(
        loop, [&] { return client->attemptPending(); }, kWait));
    testing::drainLoop(loop);
    loop.runSync([&] { EXPECT_EQ(last().count(5), sent); });
}

// First the timeout: no answer within 50 ms drops the connection, reports ConnectionLost and
// reconnects. Then the other way to satisfy it: a section header with the right cookie, without an
// answer.
TEST_F(RetrieverTest, UnansweredStartDropsTheConnectionAndReconnects) {
    RetrieverSettings settings = shortSettings();
    settings.startResponseTimeout = Duration::milliseconds(50);
    loop.runSync([&] {
        make(settings);
        retriever->startLive();
        connectNow();
    });
    ASSERT_TRUE(testing::waitOnLoop(
        loop, [&] { return client->attemptPending(); }, kWait));
    loop.runSync([&] {
        // The retriever detached itself from the silent connection, so a late answer on it has no
        // handler to reach.
        EXPECT_EQ(connections[0]->handler(), nullptr);
        ASSERT_EQ(sink.events().size(), 1u);
        EXPECT_EQ(sink.events()[0].error, streamerror::ConnectionLost);
        // A device that begins its stream needs no answer.
        HandConnection& connection = connectNow();
        const ryx::ControlMessage start = connection.starts().back();
        ryx::SectionHeader section;
        section.cookie = std::stoi(start.parameters.at("cookie"));
        // handleSectionHeader() cancels the answer timer once the cookie is the requested one.
        connection.handler()->handleSectionHeader(section);
    });
    // 300 ms is six times the timeout, so a timer still running would have fired and led to a
    // reconnect by now.
    EXPECT_FALSE(testing::waitOnLoop(
        loop, [&] { return client->attemptPending(); }, 300ms));
}

// The same call does two things. With no stream it starts live with the new address; on an
// accepted stream it sends one command with code 4 that holds only the url, and no second start.
TEST_F(RetrieverTest, StreamUrlChangesAnAcceptedStreamAndStartsLiveOtherwise) {
    loop.runSync([&] {
        retriever->setStreamUrl(Uri("rtsp://cam/second"));
        HandConnection& connection = connectNow();
        ASSERT_EQ(connection.starts().size(), 1u);
        EXPECT_EQ(connection.starts()[0].parameters.at("url"), "rtsp://cam/second");
        // Without this the second call would find no accepted stream to change.
        accept(connection);
        retriever->setStreamUrl(Uri("rtsp://cam/third"));
        EXPECT_EQ(connection.starts().size(), 1u);
        ASSERT_EQ(connection.count(4), 1u);
        const auto& change = connection.sent.back().parameters;
        EXPECT_EQ(change, (std::map<std::string, std::string>{{"url", "rtsp://cam/third"}}));
    });
}

// ---- Samples, flow control, gaps

TEST_F(RetrieverTest,
       SamplesOfAnEarlierRequestAreDiscardedAndTheFirstOfATrackCarriesItsDescription) {
    // The second startLive() asks for a new cookie while the open section still has the old one.
    // Until accept() opens the new section, samples are told to the connection as taken but go
    // nowhere.
    loop.runSync([&] {
        HandConnection& connection = liveStream();
        retriever->startLive();
        EXPECT_TRUE(connection.offer(sample(1, at(1), true))) << "taken and dropped";
        EXPECT_EQ(sink.samples(), 0u);
        // The answer sets the numbering back to zero, so the next three samples are 1, 2 and 3.
        // The dropped sample was not counted, or the last would be 4.
        accept(connection);
        connection.offer(sample(1, at(2), true));
        connection.offer(sample(2, at(2)));
        connection.offer(sample(1, at(3)));
        ASSERT_EQ(sink.samples(), 3u);
        // The pointers go into sink.elements, which gets no more elements in this block.
        std::vector<const MediaStreamElement*> media;
        for (const auto& element : sink.elements) {
            if (const auto* m = std::get_if<MediaStreamElement>(&element)) {
                media.push_back(m);
            }
        }
        ASSERT_EQ(media.size(), 3u);
        // The headers came before the second start, but the dropped sample did not use up the
        // description. It goes with the first sample that is handed on.
        ASSERT_TRUE(media[0]->metadata);
        EXPECT_EQ(media[0]->metadata->trackInfo.codec, mtype::H264);
        ASSERT_TRUE(media[1]->metadata);
        EXPECT_EQ(media[1]->metadata->trackInfo.codec, mtype::G711);
        // The description goes once for each track, so the second video sample has none.
        EXPECT_FALSE(media[2]->metadata);
        EXPECT_EQ(media[2]->sequenceNumber, 3u);
        ASSERT_EQ(connection.acks.size(), 3u);
        EXPECT_EQ(connection.acks.back().sampleNumber, 3u);
    });
}

// One sample sits in the sink and 32 fill the queue, so the 34th offered is the 33rd to be queued
// and is refused. After release() the queue drains, the connection is unblocked once, and it
// offers the held sample again.
TEST_F(RetrieverTest, ThirtyThirdQueuedSampleIsRefusedUntilThePipelineDrainsThenTakenOnce) {
    loop.runSync([&] {
        HandConnection& connection = liveStream();
        sink.holding = true;
        // The source takes this one at once, so it is acknowledged and does not count towards the
        // 32.
        connection.offer(sample(1, at(0), true));  // held in the sink
        for (int i = 1; i <= 32; ++i) {
            ASSERT_TRUE(connection.offer(sample(1, at(i))));
        }
        EXPECT_FALSE(connection.offer(sample(1, at(33))));
        EXPECT_TRUE(connection.held);
        // The 32 queued samples were accepted from the connection but not yet taken by the source,
        // so the device's window stays used up.
        ASSERT_EQ(connection.acks.size(), 1u) << "acknowledged only once taken";
        EXPECT_EQ(connection.acks[0].sampleNumber, 1u);
        sink.release();
    });
    // Waited for, because the unblocking is posted and not done inside release(). The total is 34:
    // the one in the sink, the 32 queued and the one refused.
    ASSERT_TRUE(testing::waitOnLoop(
        loop, [&] { return sink.samples() == 34; }, kWait));
    loop.runSync([&] {
        EXPECT_FALSE(last().held);
        EXPECT_EQ(last().unblocks, 1);
        ASSERT_FALSE(last().acks.empty());
        EXPECT_EQ(last().acks.back().sampleNumber, 34u);
        // Strictly rising numbers show that the refused sample was numbered only when it was
        // taken, and that no number was acknowledged twice.
        for (size_t i = 1; i < last().acks.size(); ++i) {
            EXPECT_GT(last().acks[i].sampleNumber, last().acks[i - 1].sampleNumber);
        }
    });
}

// Recorded streams mark steps of 5 s or more: 12 to 20 is a gap, 10 to 12 is not. The time asked
// for counts as the previous sample, so a first sample at 7 s after a start at 0 s is a gap as
// well.
TEST_F(RetrieverTest, GapsInTheVideoTimelineAreMarkedBeforeTheSampleAfterThem) {
    struct Case {
        const char* what;
        std::function<void(RyxStreamRetriever&)> start;
        std::vector<int64_t> videoSeconds;
        std::vector<std::pair<int64_t, int64_t>> gaps;
    };
    const Case cases[] = {
        {"recorded",
         [](RyxStreamRetriever& r) { r.start(at(10), dir::Forwards); },
         {10, 12, 20, 21},
         {{12, 20}}},
        {"recorded, exactly the threshold",
         [](RyxStreamRetriever& r) { r.start(at(10), dir::Forwards); },
         {10, 15},
         {{10, 15}}},
        {"recorded, first sample late",
         [](RyxStreamRetriever& r) { r.start(at(0), dir::Forwards); },
         {7, 8},
         {{0, 7}}},
        {"live", [](RyxStreamRetriever& r) { r.startLive(); }, {10, 30}, {}},
        {"I-frames backwards, 60 s minimum",
         [](RyxStreamRetriever& r) {
             r.startIFrames(at(200), dir::Backwards, Duration::seconds(4));
         },
         {200, 150, 80},
         {{150, 80}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        loop.runSync([&] {
            connections.clear();
            sink.elements.clear();
            make(shortSettings());
            c.start(*retriever);
            HandConnection& connection = connectNow();
            accept(connection);
            describe(connection);
            for (const int64_t second : c.videoSeconds) {
                connection.offer(sample(1, at(second), true));
                // Audio at the same second takes no part in the measure: gaps are found from video
                // times only, so the expected counts do not double.
                connection.offer(sample(2, at(second)));
            }
            const auto gaps = sink.gaps();
            ASSERT_EQ(gaps.size(), c.gaps.size());
            for (size_t i = 0; i < gaps.size(); ++i) {
                // Backwards, from is the later time: 150 s to 80 s is 70 s, above the 60 s
                // minimum, while 200 s to 150 s is only 50 s and is not marked.
                EXPECT_EQ(gaps[i].from, at(c.gaps[i].first));
                EXPECT_EQ(gaps[i].to, at(c.gaps[i].second));
            }
            // Each gap comes right before the video sample that ends it.
            for (size_t i = 0; i + 1 < sink.elements.size(); ++i) {
                // In the case with a late first sample the track's description is still unsent. It
                // must go before the gap, as the element after the gap has to carry a sample.
                if (const auto* gap = std::get_if<StreamGapInfo>(&sink.elements[i])) {
                    const auto* next = std::get_if<MediaStreamElement>(&sink.elements[i + 1]);
                    ASSERT_TRUE(next != nullptr && next->sample);
                    EXPECT_EQ(next->sample->info.time, gap->to);
                }
            }
        });
    }
}

// The live stream has cookie 1, the skipped start 2 and the latest start 3. An end with cookie 2
// matches neither the open section nor the latest request and is dropped; ends with cookie 3 are
// taken.
TEST_F(RetrieverTest, LiveStatusAndEndOfDataReachTheSinkOnceAndAStaleEndIsIgnored) {
    loop.runSync([&] {
        HandConnection& connection = liveStream();
        notify(connection, 100,
               {{"isLive", "1"}, {"liveTime", std::to_string(at(3).toTimestamp())}});
        ASSERT_EQ(sink.elements.size(), 2u);  // the new section, then the live status
        const auto* status = std::get_if<LiveStatus>(&sink.elements[1]);
        ASSERT_NE(status, nullptr);
        EXPECT_TRUE(status->isLive);
        EXPECT_EQ(status->liveTime, at(3));

        // A request whose stream never began is neither the latest nor the current one.
        retriever->start(at(1), dir::Forwards);
        const std::string skippedCookie = connection.starts().back().parameters.at("cookie");
        retriever->start(at(2), dir::Forwards);
        notify(connection, 101, {{"cookie", skippedCookie}});
        // The one event is the NewSection of the live stream.
        EXPECT_TRUE(sink.events().size() == 1) << "stale end ignored";
        // A nonzero error turns the end into a SenderError. Each of the two notifications produces
        // exactly one event, which with the new section makes three.
        notify(connection, 101,
               {{"cookie", connection.starts().back().parameters.at("cookie")}, {"error", "2"}});
        notify(connection, 101,
               {{"cookie", connection.starts().back().parameters.at("cookie")}, {"error", "2"}});
        const auto events = sink.events();
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[1].error, streamerror::SenderError);
        EXPECT_EQ(events[2].error, streamerror::SenderError);
    });
}

// Each case sends one bad object on a fresh live stream and then a good sample. The bad one must
// neither throw out of the handler, nor add an event, nor detach the retriever, nor disturb the
// numbering.
TEST_F(RetrieverTest, MalformedObjectsAreDroppedWithoutAnExceptionAndTheStreamGoesOn) {
    const struct {
        const char* what;
        std::function<void(RetrieverTest&, HandConnection&)> send;
    } cases[] = {
        {"track header id 0",
         [](RetrieverTest&, HandConnection& c) {
             c.handler()->handleTrackHeader({0, {}});
         }},
        {"track header id 33",
         [](RetrieverTest&, HandConnection& c) {
             c.handler()->handleTrackHeader({33, {}});
         }},
        {"video info id -4",
         [](RetrieverTest&, HandConnection& c) {
             c.handler()->handleVideoInfoHeader({-4, {}});
         }},
        {"audio info id 99",
         [](RetrieverTest&, HandConnection& c) {
             c.handler()->handleAudioInfoHeader({99, {}});
         }},
        {"sample of track 40",
         [](RetrieverTest& t, HandConnection& c) { c.offer(t.sample(40, at(1))); }},
        {"sample of an undescribed track",
         [](RetrieverTest& t, HandConnection& c) { c.offer(t.sample(7, at(1))); }},
        {"live status not a number",
         [](RetrieverTest& t, HandConnection& c) {
             t.notify(c, 100, {{"isLive", "yes"}});
         }},
        {"live time beyond 64 bits",
         [](RetrieverTest& t, HandConnection& c) {
             t.notify(c, 100, {{"liveTime", "99999999999999999999"}});
         }},
        {"end of data cookie not a number",
         [](RetrieverTest& t, HandConnection& c) {
             t.notify(c, 101, {{"cookie", "x1"}});
         }},
        {"timing reporter for track 50",
         [](RetrieverTest& t, HandConnection&) { t.retriever->setTimingReporter(50, nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        loop.runSync([&] {
            connections.clear();
            sink.elements.clear();
            make(shortSettings());
            HandConnection& connection = liveStream();
            EXPECT_NO_THROW(c.send(*this, connection));
            // The good sample is number 1, except in the two cases whose name begins with
            // "sample". There the dropped one already took number 1, so this is 2; the rfind()
            // below tests for that beginning.
            connection.offer(sample(1, at(2), true));
            EXPECT_EQ(sink.samples(), 1u);
            EXPECT_EQ(sink.events().size(), 1u) << "only the new section";
            EXPECT_EQ(connection.handler(), retriever.get());
            ASSERT_FALSE(connection.acks.empty());
            // A dropped sample still counts, so the device's window stays whole.
            EXPECT_EQ(connection.acks.back().sampleNumber,
                      std::string(c.what).rfind("sample", 0) == 0 ? 2u : 1u);
        });
    }
}

// Three headers, two sizes. The first joins the track description not yet sent, the second issues
// a new one with the next sample, and the third repeats the size and issues nothing.
TEST_F(RetrieverTest, NewPictureSizeIssuesANewDescriptionAndLeavesTheSentOneAlone) {
    loop.runSync([&] {
        HandConnection& connection = liveStream();
        connection.handler()->handleVideoInfoHeader({1, {640, 480}});
        connection.offer(sample(1, at(1), true));
        connection.handler()->handleVideoInfoHeader({1, {1920, 1080}});
        connection.offer(sample(1, at(2)));
        connection.handler()->handleVideoInfoHeader({1, {1920, 1080}});
        connection.offer(sample(1, at(3)));
        std::vector<std::shared_ptr<const TrackMetadata>> descriptions;
        for (const auto& element : sink.elements) {
            if (const auto* m = std::get_if<MediaStreamElement>(&element); m && m->metadata) {
                descriptions.push_back(m->metadata);
            }
        }
        ASSERT_EQ(descriptions.size(), 2u) << "a repeated size issues nothing";
        // Read after the second size was set: the first description must still show 640, since
        // elements share it and a change in place would alter what was already delivered.
        ASSERT_TRUE(descriptions[0]->videoInfo);
        EXPECT_EQ(descriptions[0]->videoInfo->width, 640u);
        ASSERT_TRUE(descriptions[1]->videoInfo);
        EXPECT_EQ(descriptions[1]->videoInfo->width, 1920u);
        // The new description is a copy of the old with another size, so the codec is kept.
        EXPECT_EQ(descriptions[1]->trackInfo.codec, mtype::H264);
    });
}

// ---- The GOP cache

TEST_F(RetrieverTest, StartInsideTheCacheReplaysFromTheLastKeyFrameWithoutAskingTheDevice) {
    // Key frames lie at 0, 5, 10 and 15 s. A start at 12 s therefore replays from 10 s, the last
    // key frame before it, and needs no request to the device.
    loop.runSync([&] {
        HandConnection& connection = liveStream();
        for (int64_t second = 0; second < 20; ++second) {
            connection.offer(sample(1, at(second), second % 5 == 0));
            connection.offer(sample(2, at(second)));
        }
        // Emptied so that what follows comes from the replay alone.
        sink.elements.clear();
        retriever->start(at(12), dir::Forwards);
        // Still the one start of the live stream. The replay is posted, which is why it is awaited
        // after this block.
        EXPECT_EQ(connection.starts().size(), 1u);
    });
    ASSERT_TRUE(testing::waitOnLoop(
        loop, [&] { return sink.samples() > 0; }, kWait));
    loop.runSync([&] {
        ASSERT_FALSE(sink.elements.empty());
        const auto* event = std::get_if<StreamEvent>(&sink.elements[0]);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(event->type, streamevent::NewSection);
        const auto* first = std::get_if<MediaStreamElement>(&sink.elements[1]);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->sample->info.time, at(10));
        EXPECT_TRUE(first->metadata) << "descriptions go again";
        // Ten seconds of two tracks make 20 samples, although only the video track has key frames.
        EXPECT_EQ(sink.samples(), 20u) << "10 s to 19 s, both tracks";
        // The 20 seconds of both tracks were acknowledged when they first came. The replayed ones
        // keep their numbers, all at or below 40, so nothing is sent for them.
        EXPECT_EQ(last().acks.size(), 40u) << "replayed samples are not acknowledged again";
        last().offer(sample(1, at(20)));
        // The device's numbering goes on from 40 as if no start had come between.
        EXPECT_EQ(last().acks.back().sampleNumber, 41u);
        retriever->start(at(25), dir::Forwards);
        EXPECT_EQ(last().starts().size(), 2u) << "after the newest cached sample: the device";
    });
}

// The samples a replay serves from the cache went into the pipeline before and may
// still be decoding on a pool thread, which copies their info: the replay stamps
// the new session on samples of its own. A reader thread stands in for the
// decoder; under ThreadSanitizer a write to the cached samples shows as a race.
TEST_F(RetrieverTest, ReplayFromTheCacheLeavesTheCachedSamplesAlone) {
    // Shares the very samples the cache holds, so that a change made by the replay would show in
    // them.
    std::vector<MediaSamplePtr> delivered;
    loop.runSync([&] {
        retriever->setSessionId(1);
        HandConnection& connection = liveStream();
        for (int64_t second = 0; second < 10; ++second) {
            connection.offer(sample(1, at(second), second % 5 == 0));
        }
        for (const auto& element : sink.elements) {
            if (const auto* media = std::get_if<MediaStreamElement>(&element);
                media && media->sample) {
                delivered.push_back(media->sample);
            }
        }
        sink.elements.clear();
    });
    ASSERT_EQ(delivered.size(), 10u);
    std::atomic<bool> stop{false};
    // Counts full passes over the samples, so that the test can tell the reader is running before
    // the replay starts.
    std::atomic<uint64_t> reads{0};
    std::thread decoder([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            for (const MediaSamplePtr& one : delivered) {
                const SampleInfo copy = one->info;
                // The volatile write keeps the read of the copy from being optimized away.
                volatile uint32_t seen = copy.sessionId;
                static_cast<void>(seen);
            }
            reads.fetch_add(1, std::memory_order_relaxed);
        }
    });
    ASSERT_TRUE(testing::waitUntil([&] { return reads.load() > 0; }, kWait));
    loop.runSync([&] {
        retriever->setSessionId(2);
        // The last key frame before 6 s is at 5 s, so the replay has the five samples from 5 s to
        // 9 s.
        retriever->start(at(6), dir::Forwards);
    });
    // The result is kept and asserted after the join: a failed ASSERT returns from the test, and
    // destroying a thread that was not joined ends the program.
    const bool replayed = testing::waitOnLoop(
        loop, [&] { return sink.samples() == 5; }, kWait);
    stop = true;
    decoder.join();
    ASSERT_TRUE(replayed);
    loop.runSync([&] {
        for (const MediaSamplePtr& one : delivered) {
            EXPECT_EQ(one->info.sessionId, 1u) << "a delivered sample is never changed";
        }
        for (const auto& element : sink.elements) {
            if (const auto* media = std::get_if<MediaStreamElement>(&element);
                media && media->sample) {
                // The replayed sample has the new session while the delivered one keeps 1, so the
                // two cannot be the same object.
                EXPECT_EQ(media->sample->info.sessionId, 2u);
                EXPECT_GE(media->sample->info.time, at(5));
                // The index is the sample's second: one stamped 7 s is compared with delivered[7].
                // Equal data pointers show that only the info was copied.
                EXPECT_EQ(media->sample->data.get(),
                          delivered[static_cast<size_t>(
                                        (media->sample->info.time - at(0)).totalMicroseconds() /
                                        1'000'000)]
                              ->data.get())
                    << "the payload is shared, not copied";
            }
        }
    });
}

TEST_F(RetrieverTest, DeviceSamplesAfterACachedStartFollowTheReplayWithoutAGap) {
    loop.runSync([&] {
        // A recorded start, because live streams have no gap threshold and the check for gaps
        // below would prove nothing.
        retriever->start(at(0), dir::Forwards);
        HandConnection& connection = connectNow();
        accept(connection);
        describe(connection);
        for (int64_t second = 0; second < 20; ++second) {
            connection.offer(sample(1, at(second), second % 5 == 0));
            connection.offer(sample(2, at(second)));
        }
        sink.elements.clear();
        // Sets the replay up and posts it. It cannot run before this block ends, so the two
        // samples offered next arrive while it is still pending.
        retriever->start(at(12), dir::Forwards);
        // The device's stream goes on before the posted replay runs.
        connection.offer(sample(1, at(20), true));
        connection.offer(sample(2, at(20)));
    });
    // 10 s to 20 s is 11 seconds of two tracks, hence 22 samples: 20 from the cache and the two
    // that joined it.
    ASSERT_TRUE(testing::waitOnLoop(
        loop, [&] { return sink.samples() >= 22; }, kWait));
    loop.runSync([&] {
        // Comes after the replay and takes the ordinary way. The step from 20 s is 1 s, so it
        // marks no gap.
        last().offer(sample(1, at(21)));
        ASSERT_FALSE(sink.elements.empty());
        const auto* event = std::get_if<StreamEvent>(&sink.elements[0]);
        ASSERT_NE(event, nullptr) << "nothing overtakes the replay";
        EXPECT_EQ(event->type, streamevent::NewSection);
        EXPECT_TRUE(sink.gaps().empty()) << "the stream goes on from the newest cached sample";
        std::vector<Time> times;
        for (const auto& element : sink.elements) {
            const auto* media = std::get_if<MediaStreamElement>(&element);
            if (media != nullptr && media->sample) {
                times.push_back(media->sample->info.time);
            }
        }
        ASSERT_EQ(times.size(), 23u) << "10 s to 20 s of both tracks, then 21 s of video";
        EXPECT_EQ(times.front(), at(10));
        // Video and audio of one second have equal times, which is_sorted() accepts.
        EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
        EXPECT_EQ(times.back(), at(21));
        // 40 samples before the start, two during the wait and one after it. The replay added no
        // numbers of its own.
        EXPECT_EQ(last().acks.back().sampleNumber, 43u) << "each device sample once, in order";
    });
}

// The old section is still the open one when its end arrives, so only the comparison with the
// latest request's cookie tells that the end is stale.
TEST_F(RetrieverTest, EndOfTheSectionBeforeANewRequestDoesNotEndTheNewStream) {
    loop.runSync([&] {
        retriever->start(at(0), dir::Forwards);
        HandConnection& connection = connectNow();
        accept(connection);
        describe(connection);
        const std::string oldCookie = connection.starts().back().parameters.at("cookie");
        connection.offer(sample(1, at(0), true));
        retriever->startStrict(at(5), dir::Forwards);
        // The device ends the stream it was sending before it reads the new request.
        notify(connection, 101, {{"cookie", oldCookie}});
        accept(connection);
        // Taken only if the stale end left the new request standing and the accepted section is
        // its own.
        connection.offer(sample(1, at(5), true));
        const auto events = sink.events();
        ASSERT_EQ(events.size(), 2u) << "the two sections, no end";
        EXPECT_EQ(events[1].type, streamevent::NewSection);
        EXPECT_EQ(sink.samples(), 2u) << "the new stream's sample is taken";
        // The same notification with the current cookie does end the stream, so the check does not
        // simply drop every end.
        notify(connection, 101, {{"cookie", connection.starts().back().parameters.at("cookie")}});
        ASSERT_EQ(sink.events().size(), 3u);
        EXPECT_EQ(sink.events().back().type, streamevent::EndOfStream);
    });
}

// The end must not overtake samples in either place they can wait: the queue in front of a busy
// sink, or the cache when the posted replay has not run.
TEST_F(RetrieverTest, EndOfDataComesAfterEverySampleOfItsStreamAlsoFromTheCache) {
    struct Case {
        const char* what;
        bool fromCache;
    };
    const Case cases[] = {{"samples waiting for the pipeline", false},
                          {"a cached start whose replay has not run", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        loop.runSync([&] {
            make(shortSettings());
            sink.elements.clear();
            retriever->start(at(0), dir::Forwards);
            HandConnection& connection = connectNow();
            accept(connection);
            describe(connection);
            // In the first case the sink keeps the first element offered and the rest wait in the
            // queue; 20 samples stay below the limit of 32, so none is refused.
            sink.holding = !c.fromCache;
            for (int64_t second = 0; second < 20; ++second) {
                connection.offer(sample(1, at(second), second % 5 == 0));
            }
            if (c.fromCache) {
                sink.elements.clear();
                // A cached start sends no request, so the cookie of the latest start used below is
                // still that of the first stream.
                retriever->start(at(12), dir::Forwards);
            }
            // In the cached case the replay runs inside this call, ahead of the end. In the other
            // the reset keeps the queue, and the end is placed behind it.
            notify(connection, 101,
                   {{"cookie", connection.starts().back().parameters.at("cookie")}});
            sink.release();
        });
        // From the key frame at 10 s to 19 s there are 10 video samples; without the cache all 20
        // are expected.
        const size_t expected = c.fromCache ? 10 : 20;
        ASSERT_TRUE(testing::waitOnLoop(
            loop, [&] { return !sink.events().empty() && sink.samples() >= expected; }, kWait));
        loop.runSync([&] {
            EXPECT_EQ(sink.samples(), expected);
            const auto* end = std::get_if<StreamEvent>(&sink.elements.back());
            ASSERT_NE(end, nullptr) << "the end comes last";
            EXPECT_EQ(end->type, streamevent::EndOfStream);
        });
    }
}

TEST(GopCacheTest, HoldsWholeGopsWithinTheSpanAndTheByteBound) {
    auto buffers = std::make_shared<BufferPool>(1024);
    auto pool = std::make_shared<SamplePool>(buffers);
    // The key argument sets the flag that begins a new GOP. The sequence number is the second plus
    // one, and the sample's track is also named as the video track.
    const auto add = [&](GopCache& cache, int64_t second, bool key, uint64_t bytes) {
        MediaSamplePtr sample = pool->allocateSample(1, bytes);
        sample->info.time = at(second);
        sample->info.clean = key;
        cache.add(sample, static_cast<uint64_t>(second + 1), 1, "(test)");
    };

    // The cache drops whole GOPs only. With key frames at 0, 10, 20 and 30 s, the sample at 31 s
    // stretches the span beyond 30 s, and the first GOP goes, which leaves three from 10 s.
    GopCache bySpan(Duration::seconds(30), GopCache::kDefaultMaxBytes);
    for (int64_t second = 0; second <= 30; ++second) {
        add(bySpan, second, second % 10 == 0, 16);
    }
    EXPECT_EQ(bySpan.firstTime(), at(0)) << "exactly 30 s prunes nothing";
    add(bySpan, 31, false, 16);
    EXPECT_EQ(bySpan.firstTime(), at(10));
    EXPECT_EQ(bySpan.gopCount(), 3u);

    // Room for ten entries, each with its overhead. The eleventh, at 10 s, is one too many, so the
    // GOP of 0 s to 3 s goes and the cache begins at 4 s.
    GopCache byBytes(Duration::seconds(30), 10 * (1000 + GopCache::kEntryOverheadBytes));
    for (int64_t second = 0; second < 12; ++second) {
        add(byBytes, second, second % 4 == 0, 1000);
    }
    EXPECT_LE(byBytes.bytes(), 10 * (1000 + GopCache::kEntryOverheadBytes));
    EXPECT_EQ(byBytes.firstTime(), at(4)) << "the oldest GOP goes to fit the bound";

    // The only GOP outgrows the bound at its eleventh sample. There is no older one to give up, so
    // it goes itself, and the samples after it are not kept, as no key frame begins a new GOP.
    GopCache oneKeyFrame(Duration::seconds(30), 10 * (1000 + GopCache::kEntryOverheadBytes));
    add(oneKeyFrame, 0, true, 1000);
    for (int64_t second = 1; second < 100; ++second) {
        add(oneKeyFrame, second, false, 1000);
        ASSERT_LE(oneKeyFrame.bytes(), 10 * (1000 + GopCache::kEntryOverheadBytes));
    }
    EXPECT_TRUE(oneKeyFrame.empty()) << "a GOP beyond the bound is dropped whole";

    // Without a key frame there is nothing a replay could start from, so none of the samples is
    // kept.
    GopCache noKeyFrames(Duration::seconds(30), GopCache::kDefaultMaxBytes);
    for (int64_t second = 0; second < 100; ++second) {
        add(noKeyFrames, second, false, 1000);
    }
    EXPECT_TRUE(noKeyFrames.empty());
}

// ---- Lifetimes

TEST_F(RetrieverTest, RetrieverReleasedFromInsideItsCallbacksIsSafe) {
    // Three ways into the retriever during which the sink is called. The sink then drops the
    // fixture's reference, so the retriever must keep itself alive until the call has returned.
    const struct {
        const char* what;
        std::function<void(RetrieverTest&, HandConnection&)> trigger;
    } cases[] = {
        {"the sink takes a sample",
         [](RetrieverTest& t, HandConnection& c) { c.offer(t.sample(1, at(1), true)); }},
        {"the connection fails", [](RetrieverTest&, HandConnection& c) { c.fail(); }},
        {"the device ends the stream",
         [](RetrieverTest& t, HandConnection& c) {
             t.notify(c, 101, {{"cookie", c.starts().back().parameters.at("cookie")}});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        loop.runSync([&] {
            connections.clear();
            sink.elements.clear();
            make(shortSettings());
            HandConnection& connection = liveStream();
            sink.onElement = [&](const StreamPipelineElement& element) {
                // A new section does not trigger the release; the sample, the loss of the
                // connection and the end of the stream do.
                if (!std::holds_alternative<StreamEvent>(element) ||
                    std::get<StreamEvent>(element).type != streamevent::NewSection) {
                    retriever.reset();
                }
            };
            c.trigger(*this, connection);
            // The callback captures by reference and must not outlive this block.
            sink.onElement = nullptr;
            EXPECT_EQ(retriever, nullptr);
            // The connection is still held by the fixture, so these show that the released
            // retriever took both its handlers off it.
            EXPECT_EQ(connection.handler(), nullptr);
            EXPECT_FALSE(connection.hasErrorHandler());
        });
        testing::drainLoop(loop);
    }
}

// Covers both answers a retriever can be waiting for when it is released: the connection and the
// token.
TEST_F(RetrieverTest, AnswersForAReleasedRetrieverAreNotDelivered) {
    auto requester = std::make_shared<HandTokenRequester>();
    loop.runSync([&] {
        retriever->startLive();
        EXPECT_TRUE(client->attemptPending());
        retriever.reset();
        EXPECT_FALSE(client->attemptPending()) << "the connect attempt is abandoned";

        make(shortSettings());
        retriever->setTokenRequester(requester);
        retriever->startLive();
        connectNow();
        retriever.reset();
        // False means that the requester found no one left to take the token.
        EXPECT_FALSE(requester->answer(true, "late", Duration::seconds(60)));
        EXPECT_EQ(last().handler(), nullptr);
    });
}

// The first half fixes the output of a retriever that was never started, the second that of a
// connected one which holds a token.
TEST_F(RetrieverTest, DiagnosticsShowTheConnectionAndNeverTheToken) {
    auto requester = std::make_shared<HandTokenRequester>();
    loop.runSync([&] {
        JsonBuilder fresh;
        retriever->writeDiagnostics(fresh);
        const std::string text = fresh.toString();
        EXPECT_NE(text.find("\"connection\":null"), std::string::npos) << text;
        EXPECT_NE(text.find("\"connectState\":0"), std::string::npos) << text;
        EXPECT_NE(text.find("\"maxResolution\":\"0x0\""), std::string::npos) << text;
        EXPECT_NE(text.find("\"logTag\":\"(camera-1/main)\""), std::string::npos) << text;

        retriever->setTokenRequester(requester);
        retriever->startLive();
        connectNow();
        // Answered before the second dump, so the token is in the retriever's hands and its
        // absence from the text means something.
        requester->answer(true, "secret-token", Duration::seconds(60));
        JsonBuilder connected;
        retriever->writeDiagnostics(connected);
        const std::string after = connected.toString();
        EXPECT_NE(after.find("\"connection\":{\"connected\":true"), std::string::npos) << after;
        EXPECT_NE(after.find("\"connectState\":2"), std::string::npos) << after;
        EXPECT_EQ(after.find("secret-token"), std::string::npos) << after;
    });
}

}  // namespace
}  // namespace quorvel
