/*
 * Drives a backchannel connector through connecting, token answers, control messages and timers
 * with doubles that are completed by hand, so each test decides when a step happens. The fixture
 * answers the pending connect attempt with a recording connection, reads sent requests from its
 * list of controls, and plays the device by calling the handler installed on it. A
 * StartBackchannel request waits for outstanding token questions, so tests with a requester answer
 * it before they look at the controls.
 */
#include "clients/backchannel/ryx_backchannel_connector.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/backchannel/backchannel_test_doubles.h"
#include "clients/control/control_code.h"
#include "foundation/net/testing/scripted_socket.h"

namespace quorvel {
namespace {

using testing::ManualConnectClient;
using testing::ManualTokenRequester;
using testing::RecordingConnection;
using testing::runUntilIdle;

class RyxBackchannelConnectorTest : public ::testing::Test {
protected:
    // Has to run before startAndConnect, which uses connector_. The order of `requests` is also
    // the order of the cameras in the request's content and in cameraStatuses().
    void makeConnector(const std::vector<BackchannelRequest>& requests) {
        connector_ = std::make_shared<RyxBackchannelConnector>(reactor_, connectClient_, requests);
    }
    // start() comes first because it opens the connect attempt that complete() answers. Running
    // the reactor until idle lets work posted to it finish before the test looks.
    void startAndConnect() {
        connector_->start();
        connectClient_->complete(connection_);
        runUntilIdle(*reactor_);
    }
    // EXPECT_EQ does not end the function, so the empty check keeps back() from being called on an
    // empty vector.
    std::string requestContent() const {
        EXPECT_EQ(connection_->controls.size(), 1u);
        if (connection_->controls.empty()) {
            return "";
        }
        return connection_->controls.back().parameters.at("content");
    }
    // Calls the installed handler directly, so it needs a connected connector, and the effect can
    // be checked without another reactor turn.
    void respond(uint32_t sequence, const std::string& content) {
        ryx::ControlMessage response;
        response.code = static_cast<uint32_t>(ryx::ControlCode::StartBackchannel);
        response.kind = static_cast<uint32_t>(ryx::ControlKind::Response);
        response.sequence = sequence;
        response.parameters["content"] = content;
        connection_->handler->handleControlMessage(response);
    }

    std::shared_ptr<AsioReactor> reactor_ = std::make_shared<AsioReactor>();
    std::shared_ptr<ManualConnectClient> connectClient_ = std::make_shared<ManualConnectClient>();
    std::shared_ptr<RecordingConnection> connection_ = std::make_shared<RecordingConnection>();
    std::shared_ptr<RyxBackchannelConnector> connector_;
};

TEST_F(RyxBackchannelConnectorTest, AsksForEveryCameraWithItsTokenInRequestOrder) {
    auto requester = std::make_shared<ManualTokenRequester>();
    makeConnector({{"a", requester}, {"b", nullptr}});
    EXPECT_EQ(connector_->logTag(), "a,b");
    startAndConnect();
    // Camera b has no requester, but one request serves both cameras, so nothing goes out while
    // a's token is outstanding.
    EXPECT_TRUE(connection_->controls.empty());
    ASSERT_EQ(requester->questions.size(), 1u);
    requester->answerAll(true, "tok\"en", Duration::seconds(60));
    EXPECT_EQ(requestContent(),
              R"([{"cameraId":"a","authToken":"tok\"en"},{"cameraId":"b","authToken":""}])");
    EXPECT_EQ(connection_->controls.back().parameters.at("cookie"), "1");
}

TEST_F(RyxBackchannelConnectorTest, FailedTokenTakesPartWithAnEmptyToken) {
    auto good = std::make_shared<ManualTokenRequester>();
    auto bad = std::make_shared<ManualTokenRequester>();
    makeConnector({{"a", bad}, {"b", good}});
    startAndConnect();
    // A refused token does not hold the request back: a goes out with an empty token and keeps
    // status 5, NotAuthorized, while b stays at 0.
    bad->answerAll(false, "");
    good->answerAll(true, "secret");
    EXPECT_EQ(requestContent(),
              R"([{"cameraId":"a","authToken":""},{"cameraId":"b","authToken":"secret"}])");
    EXPECT_EQ(connector_->cameraStatuses(), (std::vector<int32_t>{5, 0}));
}

TEST_F(RyxBackchannelConnectorTest, StoresEachCamerasStatusAndIgnoresOtherSequences) {
    makeConnector({{"a", nullptr}, {"b", nullptr}});
    startAndConnect();
    const uint32_t sequence = connection_->controls.back().sequence;
    // A sequence one past the sent request belongs to no request, so its status 5 must not be
    // stored.
    respond(sequence + 1, R"([{"cameraId":"a","status":5}])");
    EXPECT_EQ(connector_->cameraStatuses(), (std::vector<int32_t>{0, 0}));

    bool started = false;
    connector_->setStartedCallback([&] { started = true; });
    // Statuses are matched by camera id, not by position: b comes first here but fills the second
    // slot. 7.9 is cut to 7, and z, which was never asked for, is dropped, leaving {5, 7}.
    respond(sequence, R"([{"cameraId":"b","status":7.9},{"cameraId":"a","status":5},)"
                      R"({"cameraId":"z","status":1}])");
    EXPECT_TRUE(started);
    EXPECT_EQ(connector_->cameraStatuses(), (std::vector<int32_t>{5, 7}));
}

TEST_F(RyxBackchannelConnectorTest, TokenStillValidIsNotAskedForAgainOnRestart) {
    auto requester = std::make_shared<ManualTokenRequester>();
    makeConnector({{"a", requester}});
    startAndConnect();
    requester->answerAll(true, "t1", Duration::seconds(60));
    ASSERT_EQ(connection_->controls.size(), 1u);
    // The token is valid for 60 seconds, so no question is asked, and the second request goes out
    // over the connection already in place.
    connector_->start();
    EXPECT_TRUE(requester->questions.empty());
    EXPECT_EQ(connection_->controls.size(), 2u);
}

TEST_F(RyxBackchannelConnectorTest, MalformedNotificationParametersAreDroppedWithoutThrowing) {
    makeConnector({{"a", nullptr}});
    startAndConnect();
    ryx::ControlMessage live;
    live.code = static_cast<uint32_t>(ryx::ControlCode::LiveStatus);
    live.kind = static_cast<uint32_t>(ryx::ControlKind::Notification);
    // "yes" is not accepted as a flag value and leaves isLive() false; the same message with "1"
    // then shows that the handler still works.
    live.parameters["isLive"] = "yes";
    EXPECT_NO_THROW(connection_->handler->handleControlMessage(live));
    EXPECT_FALSE(connector_->isLive());
    live.parameters["isLive"] = "1";
    connection_->handler->handleControlMessage(live);
    EXPECT_TRUE(connector_->isLive());
}

TEST_F(RyxBackchannelConnectorTest, FailedConnectIsRetriedOnTheReconnectTimer) {
    makeConnector({{"a", nullptr}});
    connector_->start();
    connectClient_->complete(nullptr);
    EXPECT_EQ(connector_->connectState(), RyxBackchannelConnector::ConnectState::NotConnected);
    // The empty result counts as a failed connect. The second attempt opens only when the timer
    // fires on the running reactor, which has five seconds to do so.
    ASSERT_TRUE(testing::runReactorUntil(
        *reactor_, [this] { return connectClient_->waiting(); }, std::chrono::seconds(5)));
    EXPECT_EQ(connectClient_->attempts, 2);
}

TEST_F(RyxBackchannelConnectorTest, UnansweredStartFailsAtItsDeadlineAndCanBeStartedAgain) {
    auto requester = std::make_shared<ManualTokenRequester>();
    makeConnector({{"a", requester}});
    auto events = std::make_shared<StreamPipelineSink>();
    // The sink is joined before the start so that the failure event has somewhere to go.
    connectPipeline<StreamPipelineElement>(connector_->sourceHandle(), events, reactor_);
    startAndConnect();  // the host never answers the token question
    ASSERT_TRUE(testing::runReactorUntil(
        *reactor_, [&] { return events->hasInput(); },
        std::chrono::seconds(RyxBackchannelConnector::kStartDeadline.totalSeconds() + 5)));
    // get_if gives null when the element is no StreamEvent, so the pointer is checked before it is
    // read.
    const auto* event = std::get_if<StreamEvent>(&events->element());
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->error, streamerror::ConnectionLost);
    EXPECT_EQ(connector_->connectState(), RyxBackchannelConnector::ConnectState::NotConnected);

    connector_->start();
    EXPECT_TRUE(connectClient_->waiting());
}

}  // namespace
}  // namespace quorvel
