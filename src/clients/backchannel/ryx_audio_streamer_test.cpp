/*
 * Drives the streamer from send to the wire with a passthrough transformer and doubles for the
 * connection, the connect client and the token requester. A test starts the streamer, completes
 * the connect attempt by hand, answers the StartBackchannel request through the connection's
 * handler and compares what the connection recorded. Posted work runs only when a test runs the
 * reactor, so each step is followed by run before its result is checked. The tests cover order and
 * description, refusal and unblocking, the queue bound, sending from another thread, failures and
 * reconnecting.
 */
#include "clients/backchannel/ryx_audio_streamer.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clients/backchannel/backchannel_test_doubles.h"
#include "clients/control/control_code.h"
#include "clients/pipeline/passthrough_transformer.h"
#include "foundation/net/testing/scripted_socket.h"
#include "foundation/reactor/scoped_reactor_lock.h"

namespace quorvel {
namespace {

using testing::audioSample;
using testing::ManualConnectClient;
using testing::ManualTokenRequester;
using testing::RecordingConnection;
using testing::runReactorUntil;
using testing::runUntilIdle;

constexpr uint32_t kStartBackchannel = static_cast<uint32_t>(ryx::ControlCode::StartBackchannel);

// The sequence has to be that of the request being answered. Empty content leaves the parameter
// out altogether, which is not the same as sending an empty one.
ryx::ControlMessage startResponse(uint32_t sequence, uint32_t status, const std::string& content) {
    ryx::ControlMessage response;
    response.code = kStartBackchannel;
    response.kind = static_cast<uint32_t>(ryx::ControlKind::Response);
    response.sequence = sequence;
    response.status = status;
    if (!content.empty()) {
        response.parameters["content"] = content;
    }
    return response;
}

// Unlike a response, a notification answers no request, so neither sequence nor status is set.
ryx::ControlMessage notification(ryx::ControlCode code,
                                 std::map<std::string, std::string> parameters = {}) {
    ryx::ControlMessage message;
    message.code = static_cast<uint32_t>(code);
    message.kind = static_cast<uint32_t>(ryx::ControlKind::Notification);
    message.parameters = std::move(parameters);
    return message;
}

std::shared_ptr<const TrackMetadata> g711Metadata() {
    auto metadata = std::make_shared<TrackMetadata>();
    metadata->trackInfo.mediaType = mtype::Audio;
    metadata->trackInfo.codec = mtype::G711;
    metadata->trackInfo.clockRate = 8000;
    metadata->audioInfo = media::AudioInfo{8000, 1, 8};
    return metadata;
}

class RyxAudioStreamerTest : public ::testing::Test {
protected:
    // The error callback collects into errors_, so a test can check both which errors came and how
    // many. The final run works off what building the streamer has posted.
    void makeStreamer(std::vector<BackchannelRequest> requests) {
        streamer_ = std::make_unique<RyxAudioStreamer>(
            reactor_, connectClient_, std::make_shared<PassthroughTransformer>(), requests);
        streamer_->setErrorCallback([this](streamerror::StreamError e) { errors_.push_back(e); });
        run();
    }
    void run() { runUntilIdle(*reactor_); }
    // Started, connected, tokens answered, StartBackchannel sent but not answered.
    void connect(const std::shared_ptr<RecordingConnection>& connection) {
        connectClient_->complete(connection);
        run();
    }
    // Answers the newest StartBackchannel request, so after a restart on the same connection it is
    // the second request that is accepted, not the first. The default content reports status 0 for
    // cam1, the camera most tests ask for.
    void accept(const std::shared_ptr<RecordingConnection>& connection,
                const std::string& content = "[{\"cameraId\":\"cam1\",\"status\":0}]") {
        ASSERT_FALSE(connection->controls.empty());
        const ryx::ControlMessage& request = connection->controls.back();
        ASSERT_EQ(request.code, kStartBackchannel);
        connection->handler->handleControlMessage(startResponse(request.sequence, 0, content));
        run();
    }
    void startConnectedAndAccepted() {
        makeStreamer({{"cam1", nullptr}});
        streamer_->start();
        connect(connection_);
        accept(connection_);
        // Forgets the control message of the start, so that later checks on sent see only what the
        // test itself causes.
        connection_->sent.clear();
    }
    // Sends one block; the first block of the streamer carries the metadata.
    void sendBlock(const std::string& payload, int64_t millis) {
        MediaStreamElement element;
        element.sample = audioSample(*samples_, payload, Time(1'000'000'000 + millis * 1000));
        // Later blocks come without a description, so a description that shows up again on the
        // wire was kept by the back channel and not sent anew by the test.
        if (!described_) {
            element.metadata = g711Metadata();
            described_ = true;
        }
        streamer_->send(element);
    }

    std::shared_ptr<AsioReactor> reactor_ = std::make_shared<AsioReactor>();
    std::shared_ptr<BufferPool> buffers_ = std::make_shared<BufferPool>(1024);
    std::shared_ptr<SamplePool> samples_ = std::make_shared<SamplePool>(buffers_);
    std::shared_ptr<ManualConnectClient> connectClient_ = std::make_shared<ManualConnectClient>();
    std::shared_ptr<RecordingConnection> connection_ = std::make_shared<RecordingConnection>();
    std::unique_ptr<RyxAudioStreamer> streamer_;
    std::vector<streamerror::StreamError> errors_;
    bool described_ = false;
};

TEST_F(RyxAudioStreamerTest, AudioSentBeforeAcceptanceLeavesInOrderWithItsDescriptionFirst) {
    makeStreamer({{"cam1", nullptr}});
    streamer_->start();
    sendBlock("a1", 0);
    sendBlock("a2", 20);
    connect(connection_);
    sendBlock("a3", 40);
    run();
    // The request is all that has left so far: a connection alone does not let audio through, and
    // the three blocks wait until the camera accepts. As accept checks the code of this one
    // message, ctrl:6 is StartBackchannel.
    EXPECT_EQ(connection_->sent, std::vector<std::string>{"ctrl:6"});
    EXPECT_EQ(streamer_->queuedCount(), 3u);

    connection_->sent.clear();
    accept(connection_);
    EXPECT_EQ(connection_->sent,
              (std::vector<std::string>{"trak", "ainf", "smpl:a1", "smpl:a2", "smpl:a3"}));
    // One description serves all three blocks, as only a1 carried one.
    ASSERT_EQ(connection_->tracks.size(), 1u);
    EXPECT_EQ(connection_->tracks[0].second.codecType, static_cast<uint32_t>(mtype::G711));
    EXPECT_EQ(connection_->audioInfos[0].second.sampleRate, 8000u);
    EXPECT_EQ(connection_->audioInfos[0].second.bitsPerSample, 8u);
    EXPECT_EQ(streamer_->connector().sampleCount(), 3u);
    EXPECT_TRUE(errors_.empty());
}

TEST_F(RyxAudioStreamerTest, RefusedSampleIsSentAgainWithItsDescriptionOnUnblock) {
    startConnectedAndAccepted();
    connection_->refuseSamples = true;
    sendBlock("b1", 0);
    sendBlock("b2", 20);
    run();
    // The double refuses b1 before recording it, so only the headers show. b2 must not overtake
    // the refused block.
    EXPECT_EQ(connection_->sent, (std::vector<std::string>{"trak", "ainf"}));

    connection_->refuseSamples = false;
    connection_->sent.clear();
    // Plays the connection's signal that it takes samples again. The headers are then sent a
    // second time ahead of b1, although they had already gone out before the refusal.
    connection_->unblock();
    run();
    EXPECT_EQ(connection_->sent, (std::vector<std::string>{"trak", "ainf", "smpl:b1", "smpl:b2"}));
}

// A camera that stops taking audio must not grow the host's memory: beyond the
// bound the oldest audio goes, and what is left still starts with its description.
TEST_F(RyxAudioStreamerTest, QueueKeepsTheNewestAudioWithinItsBoundWhileTheChannelIsDown) {
    makeStreamer({{"cam1", nullptr}});
    streamer_->setMaxQueuedAudio(Duration::milliseconds(100));
    streamer_->start();
    connect(connection_);
    for (int block = 0; block < 20; ++block) {
        sendBlock("c" + std::to_string(block), block * 20);
    }
    run();
    // The blocks are 20 ms apart, so the newest is at 380 ms and the bound of 100 ms keeps those
    // from 280 ms on. 280 / 20 = 14, which leaves c14 to c19, six blocks, and drops c0 to c13.
    EXPECT_EQ(streamer_->queuedCount(), 6u);
    EXPECT_EQ(streamer_->droppedCount(), 14u);

    connection_->sent.clear();
    // The description came in with c0 and has moved from head to head with each drop, so it now
    // stands before c14.
    accept(connection_);
    EXPECT_EQ(connection_->sent,
              (std::vector<std::string>{"trak", "ainf", "smpl:c14", "smpl:c15", "smpl:c16",
                                        "smpl:c17", "smpl:c18", "smpl:c19"}));
}

TEST_F(RyxAudioStreamerTest, SendFromAHostThreadUnderTheReactorLockQueuesWithoutTheNetwork) {
    startConnectedAndAccepted();
    connection_->refuseSamples = true;  // a connection that does not drain
    std::thread host([this] {
        for (int block = 0; block < 50; ++block) {
            // send expects its caller to hold the reactor lock. It is taken for each block and let
            // go in between, as a host would do from call to call.
            ScopedReactorLock lock(reactor_);
            sendBlock("d" + std::to_string(block), block * 20);
        }
    });
    // The reactor does not run while this thread waits here, so a send that needed the network or
    // a reactor task to finish would never let the join return.
    host.join();
    run();
    // The 1 is the refused block, which has left the queue but not reached the wire. 50 blocks
    // span 49 * 20 = 980 ms, within the default of two seconds, so none are dropped and 49 stay
    // queued.
    EXPECT_EQ(streamer_->queuedCount() + 1 + streamer_->droppedCount(), 50u);
}

// One way to make the back channel fail: cause acts on the connection while StartBackchannel is
// still unanswered, and expected is the single error the host must then see.
struct FailureCase {
    const char* name;
    std::function<void(RyxAudioStreamerTest&, RecordingConnection&)> cause;
    streamerror::StreamError expected;
};

class RyxAudioStreamerFailureTest : public RyxAudioStreamerTest,
                                    public ::testing::WithParamInterface<FailureCase> {
public:
    static void respond(RecordingConnection& connection, uint32_t status,
                        const std::string& content) {
        // Relies on the request being the last control message, which holds as long as the test
        // has connected first.
        connection.handler->handleControlMessage(
            startResponse(connection.controls.back().sequence, status, content));
    }
};

// Every way the back channel fails reaches the host's error callback, and the
// back channel can be started again afterwards.
TEST_P(RyxAudioStreamerFailureTest, ReachesTheErrorCallbackAndCanBeStartedAgain) {
    makeStreamer({{"cam1", nullptr}});
    streamer_->start();
    connect(connection_);
    GetParam().cause(*this, *connection_);
    run();
    // Comparing the whole list also catches an error that is reported twice.
    EXPECT_EQ(errors_, std::vector<streamerror::StreamError>{GetParam().expected});

    auto second = std::make_shared<RecordingConnection>();
    streamer_->start();
    run();
    // Some failures lead to a new connect attempt and others leave the connection in use. In the
    // second case the new request goes out on the first connection, and the rest of the test is
    // the same for both.
    if (connectClient_->waiting()) {
        connect(second);
    } else {
        second = connection_;
    }
    ASSERT_FALSE(second->controls.empty());
    // Removes the request just sent, and on a reused connection the first one too, so that only
    // the headers and the audio are compared.
    second->sent.clear();
    accept(second);
    sendBlock("e1", 0);
    run();
    EXPECT_EQ(second->sent, (std::vector<std::string>{"trak", "ainf", "smpl:e1"}));
}

// A status of 0 alone is not acceptance: content that lacks its closing bracket, or is a single
// object where the list of cameras belongs, fails with SenderError too. The names become part of
// the test names, so they must be unique and made of letters, digits or underscores.
const FailureCase kFailures[] = {
    {"NotFound", [](auto&, auto& c) { RyxAudioStreamerFailureTest::respond(c, 3, ""); },
     streamerror::SenderError},
    {"MaxStreams", [](auto&, auto& c) { RyxAudioStreamerFailureTest::respond(c, 7, ""); },
     streamerror::StreamLimitReached},
    {"NotAuthorized", [](auto&, auto& c) { RyxAudioStreamerFailureTest::respond(c, 5, ""); },
     streamerror::SenderError},
    {"MalformedContent",
     [](auto&, auto& c) { RyxAudioStreamerFailureTest::respond(c, 0, "[{\"cameraId\":1}"); },
     streamerror::SenderError},
    {"UnexpectedContent",
     [](auto&, auto& c) { RyxAudioStreamerFailureTest::respond(c, 0, "{\"cameraId\":\"cam1\"}"); },
     streamerror::SenderError},
    {"NoMoreDataWithError",
     [](auto&, auto& c) {
         c.handler->handleControlMessage(
             notification(ryx::ControlCode::NoMoreData, {{"error", "2"}}));
     },
     streamerror::SenderError},
    {"Timeout",
     [](auto&, auto& c) {
         c.handler->handleControlMessage(notification(ryx::ControlCode::Timeout));
     },
     streamerror::ConnectionLost},
    // The time-out's reset must not swallow the error queued behind another event.
    {"TimeoutBehindLiveStatus",
     [](auto&, auto& c) {
         // Both messages are handed over before the reactor runs again, so the time-out arrives
         // while the live status may still be on its way through the pipeline.
         c.handler->handleControlMessage(
             notification(ryx::ControlCode::LiveStatus, {{"isLive", "1"}}));
         c.handler->handleControlMessage(notification(ryx::ControlCode::Timeout));
     },
     streamerror::ConnectionLost},
};

INSTANTIATE_TEST_SUITE_P(Causes, RyxAudioStreamerFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST_F(RyxAudioStreamerTest, ConnectionThatCannotCarrySamplesIsRefusedAtStart) {
    makeStreamer({{"cam1", nullptr}});
    streamer_->start();
    // Set before the attempt completes, because the connector judges the connection when it gets
    // it.
    connection_->samplesCarried = false;
    connect(connection_);
    EXPECT_EQ(errors_, std::vector<streamerror::StreamError>{streamerror::SenderError});
    EXPECT_TRUE(connection_->controls.empty());
    EXPECT_EQ(streamer_->connector().connectState(),
              RyxBackchannelConnector::ConnectState::NotConnected);
    // Audio sent after the refusal must not reach the refused connection either.
    sendBlock("f1", 0);
    run();
    EXPECT_TRUE(connection_->sent.empty());
}

TEST_F(RyxAudioStreamerTest, EveryCamerasTokenFailingIsAnUnknownError) {
    auto requester = std::make_shared<ManualTokenRequester>();
    makeStreamer({{"cam1", requester}, {"cam2", requester}});
    streamer_->start();
    connect(connection_);
    // Both cameras share the requester, so this one call fails both questions. The host gets one
    // error, not one for each camera, and no StartBackchannel is sent.
    requester->answerAll(false, "");
    run();
    EXPECT_EQ(errors_, std::vector<streamerror::StreamError>{streamerror::UnknownError});
    EXPECT_TRUE(connection_->controls.empty());
}

TEST_F(RyxAudioStreamerTest, LostConnectionIsReportedAndTheNewOneIsDescribedBeforeItsAudio) {
    startConnectedAndAccepted();
    sendBlock("g1", 0);
    run();
    // From here on the double throws on anything handed to it, so a late write to the lost
    // connection would show.
    connection_->fail();
    run();
    EXPECT_EQ(errors_, std::vector<streamerror::StreamError>{streamerror::ConnectionLost});
    // Sent while there is no connection and without a description, since g1 already carried it.
    sendBlock("g2", 20);

    // start is not called again: the connector asks for a new connection by itself. That may take
    // some real time, so the reactor runs until the attempt is there, for five seconds at most.
    ASSERT_TRUE(runReactorUntil(
        *reactor_, [this] { return connectClient_->waiting(); }, std::chrono::seconds(5)));
    auto second = std::make_shared<RecordingConnection>();
    connect(second);
    accept(second);
    // The new connection knows nothing of the track, so the headers must come again before g2,
    // though the host did not repeat them. g1 went out on the first connection and is not sent
    // twice.
    EXPECT_EQ(second->sent, (std::vector<std::string>{"ctrl:6", "trak", "ainf", "smpl:g2"}));
}

}  // namespace
}  // namespace quorvel
