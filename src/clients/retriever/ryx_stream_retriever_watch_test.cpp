// How the retriever notices a device that stopped talking while its connection
// stays up: a live stream that delivers nothing and a keep-alive nobody answers.
// On a stepped clock, so that the bounds are the test's seconds, not real ones.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/retriever/ryx_stream_retriever.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/reactor/testing/stepped_reactor.h"
#include "tests/support/retriever_doubles.h"

namespace quorvel {
namespace {

using testing::CountingSink;
using testing::HandConnectClient;
using testing::HandConnection;

constexpr uint32_t kKeepAlive = 5;

// The bounds are far enough apart to tell them from each other: 3 s of silence ends a live stream,
// while an unanswered keep-alive ends the connection 4 s after it was sent, so 14 s after
// connecting at the earliest.
RetrieverSettings watchSettings() {
    RetrieverSettings settings;
    settings.keepAliveInterval = Duration::seconds(10);
    settings.keepAliveAnswerTimeout = Duration::seconds(4);
    settings.liveSilenceTimeout = Duration::seconds(3);
    settings.startResponseTimeout = Duration::seconds(30);
    return settings;
}

// Drives one retriever by hand: a test completes its connection attempts, plays the device's
// messages into the connection's handler and moves the clock. Time stands still between steps, so
// attempts can be counted just before and just after a bound.
class RetrieverWatchTest : public ::testing::Test {
public:
    RetrieverWatchTest() {
        retriever = std::make_shared<RyxStreamRetriever>(reactor, client, "camera-1", "main",
                                                         Uri("rtsp://cam/main"), watchSettings());
        connectPipeline(retriever->source(), std::weak_ptr<StreamPipelineSink>(sink.sink), reactor);
    }
    // The retriever is released first, then the connections; the last run lets work already posted
    // to the reactor finish while the sink and the pools still exist.
    ~RetrieverWatchTest() override {
        retriever.reset();
        connections.clear();
        reactor->runReady();
    }

    // Completes the pending attempt, and the device accepts the latest start,
    // opens its section and describes its video track.
    HandConnection& connectAndAccept() {
        // Needs an attempt pending in the client. The start is read as soon as complete() returns,
        // so it must have been sent by then. Its sequence is echoed in the response and its cookie
        // in the section header, which ties both to this start. Track id 1 is the one stream()
        // sends samples for.
        auto connection = std::make_shared<HandConnection>();
        connections.push_back(connection);
        client->complete(connection);
        const ryx::ControlMessage start = connection->starts().back();
        ryx::ControlMessage response;
        response.code = 1;
        response.kind = 1;
        response.sequence = start.sequence;
        connection->handler()->handleControlMessage(response);
        ryx::SectionHeader section;
        section.cookie = std::stoi(start.parameters.at("cookie"));
        connection->handler()->handleSectionHeader(section);
        tkx::TrackHeader video;
        video.mediaType = mtype::Video;
        video.codecType = mtype::H264;
        video.clockRate = 90000;
        connection->handler()->handleTrackHeader({1, video});
        return *connection;
    }
    // One video sample every 40 ms for `span`.
    void stream(HandConnection& connection, const Duration& span) {
        // The clock moves after each sample, so on return the last one is already 40 ms old and
        // any silence a test adds counts on top of that. A span of 2 s gives 50 samples.
        const Duration step = Duration::milliseconds(40);
        for (Duration sent; sent < span; sent = sent + step) {
            MediaSamplePtr sample = samplePool->allocateSample(1, 16);
            sample->info.time = reactor->now();
            connection.offer(sample);
            reactor->advance(step);
        }
    }
    std::vector<streamerror::StreamError> errors() const {
        std::vector<streamerror::StreamError> found;
        for (const StreamEvent& event : sink.events()) {
            if (event.type == streamevent::Error) {
                found.push_back(event.error);
            }
        }
        return found;
    }
    void answerKeepAlive(HandConnection& connection) {
        ryx::ControlMessage response;
        response.code = kKeepAlive;
        response.kind = 1;
        connection.handler()->handleControlMessage(response);
    }

    std::shared_ptr<testing::SteppedReactor> reactor = std::make_shared<testing::SteppedReactor>();
    std::shared_ptr<SamplePool> samplePool =
        std::make_shared<SamplePool>(std::make_shared<BufferPool>(1024));
    std::shared_ptr<HandConnectClient> client = std::make_shared<HandConnectClient>();
    CountingSink sink;
    std::shared_ptr<RyxStreamRetriever> retriever;
    // Keeps each connection alive after the retriever has dropped it, so the references from
    // connectAndAccept() stay valid and a test can still see that the handler is gone.
    std::vector<std::shared_ptr<HandConnection>> connections;
};

TEST_F(RetrieverWatchTest, SilentLiveStreamIsRestartedWithinTheBound) {
    retriever->startLive();
    HandConnection& first = connectAndAccept();
    stream(first, Duration::seconds(2));
    EXPECT_EQ(client->attempts, 1);
    // The device stops sending; the connection stays up and answers keep-alives.
    reactor->advance(Duration::milliseconds(2900));
    EXPECT_EQ(client->attempts, 1) << "within the bound nothing happens";
    // The last sample was 2.94 s old at the check before; this step makes it 3.14 s, past the 3 s
    // bound.
    reactor->advance(Duration::milliseconds(200));
    ASSERT_EQ(client->attempts, 2) << "restarted over a new connection";
    EXPECT_EQ(first.handler(), nullptr);
    HandConnection& second = connectAndAccept();
    ASSERT_EQ(second.starts().size(), 1u);
    EXPECT_EQ(second.starts()[0].parameters.count("url"), 1u) << "live again";
    const size_t before = sink.samples();
    stream(second, Duration::seconds(1));
    EXPECT_GT(sink.samples(), before);
}

TEST_F(RetrieverWatchTest, StreamThatFlowsOrThatThePipelineHoldsBackIsNotRestarted) {
    retriever->startLive();
    HandConnection& connection = connectAndAccept();
    // Keep-alives answered throughout: only the stream's silence could restart it.
    for (int i = 0; i < 3; ++i) {
        stream(connection, Duration::seconds(5));
        // No keep-alive is due in the first 5 s. The one sent at 10 s must be answered after the
        // second round, since the third ends at 15 s, past its limit of 14 s.
        if (connection.count(kKeepAlive) > 0) {
            answerKeepAlive(connection);
        }
    }
    EXPECT_EQ(client->attempts, 1);
    // The pipeline stops taking: the retriever itself holds the device back.
    sink.holding = true;
    stream(connection, Duration::seconds(3));
    answerKeepAlive(connection);
    // The clock stands at 18 s; the keep-alive of 20 s is answered at 23 s, inside its 4 s. The
    // two steps leave 10 s without a sample, far beyond the silence bound.
    reactor->advance(Duration::seconds(5));
    answerKeepAlive(connection);
    reactor->advance(Duration::seconds(5));
    EXPECT_EQ(client->attempts, 1);
    EXPECT_NE(connection.handler(), nullptr);

    // Nor while no consumer is linked: samples are then discarded unacknowledged.
    sink.holding = false;
    sink.release();
    reactor->runReady();
    sink.sink.reset();
    stream(connection, Duration::seconds(1));
    reactor->advance(Duration::seconds(2));
    // Asserted, because the next line calls through this handler.
    ASSERT_NE(connection.handler(), nullptr);
    answerKeepAlive(connection);
    reactor->advance(Duration::seconds(4));
    EXPECT_EQ(client->attempts, 1);
}

TEST_F(RetrieverWatchTest, CameraTheDeviceReportsNotLiveIsNotRestartedUntilItIsLiveAgain) {
    const auto liveStatus = [&](HandConnection& connection, bool live) {
        ryx::ControlMessage message;
        message.code = 100;
        message.kind = 2;
        message.parameters = {{"isLive", live ? "1" : "0"}, {"liveTime", "0"}};
        connection.handler()->handleControlMessage(message);
    };
    retriever->startLive();
    HandConnection& connection = connectAndAccept();
    stream(connection, Duration::seconds(1));
    liveStatus(connection, false);
    // Longer than the silence bound, but over at 9 s on the clock, before the first keep-alive is
    // due.
    reactor->advance(Duration::seconds(8));
    ASSERT_EQ(client->attempts, 1);
    liveStatus(connection, true);
    // From 9 s to 12.1 s: more than 3 s of silence even when counted from the live report, while
    // the keep-alive of 10 s still has until 14 s. The second attempt therefore comes from the
    // silence.
    reactor->advance(Duration::milliseconds(3100));
    EXPECT_EQ(client->attempts, 2) << "live and silent";
}

TEST_F(RetrieverWatchTest, UnansweredKeepAliveIsALostConnection) {
    retriever->startStrict(Time::fromSeconds(1'600'000'000), dir::Forwards);
    HandConnection& connection = connectAndAccept();
    // Answered keep-alives keep the connection; the recording is not watched for
    // silence.
    for (int i = 0; i < 3; ++i) {
        // Keep-alives go out at 10, 20, 30 and 40 s whenever the answers arrive, so each round of
        // 11 s sees exactly one more.
        reactor->advance(Duration::seconds(10));
        ASSERT_EQ(connection.count(kKeepAlive), static_cast<size_t>(i + 1));
        reactor->advance(Duration::seconds(1));
        answerKeepAlive(connection);
    }
    EXPECT_TRUE(errors().empty());
    reactor->advance(Duration::seconds(9));
    ASSERT_EQ(connection.count(kKeepAlive), 4u);
    // From 42 s to 43.9 s, just short of 44 s, where the time for the keep-alive sent at 40 s runs
    // out; the next 200 ms cross it.
    reactor->advance(Duration::milliseconds(1900));
    EXPECT_TRUE(errors().empty()) << "within the bound nothing happens";
    reactor->advance(Duration::milliseconds(200));
    EXPECT_EQ(connection.handler(), nullptr);
    EXPECT_EQ(errors(), std::vector<streamerror::StreamError>{streamerror::ConnectionLost});
    reactor->advance(Duration::seconds(2));
    EXPECT_EQ(client->attempts, 2) << "and reconnects as after any loss";
}

}  // namespace
}  // namespace quorvel
