/*
 * Drives the PTZ client against two hand-written fakes, without sockets or threads. One fake is
 * the connect client, whose attempts stay open until the test completes them; the other is the
 * connection, which stores each control message and can be made to fail. Since calls run straight
 * through, a test can stop between two steps, such as connected but without a token, and look at
 * the state and at what was sent. The cases cover holding, numbering, refusal of a second connect,
 * and recovery from lost connections.
 */
#include "clients/ptz/ryx_ptz_client.h"

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/control/control_code.h"

namespace quorvel {
namespace {

using Parameters = std::map<std::string, std::string>;

// A connection that records the control messages handed to it and fails on
// demand, throwing on sends after that as a socket connection does.
class RecordingConnection final : public RyxConnection {
public:
    void setUnblockCallback(const Delegate<void()>&) override {}
    bool handleSample(MediaSamplePtr) override { return false; }
    void handleSampleAck(const ryx::SampleAck&) override {}
    void handleAudioInfoHeader(const ryx::TrackAudioInfo&) override {}
    void handleVideoInfoHeader(const ryx::TrackVideoInfo&) override {}
    void handleTrackHeader(const ryx::TrackDescription&) override {}
    void handleSectionHeader(const ryx::SectionHeader&) override {}
    void handleControlMessage(const ryx::ControlMessage& message) override {
        // Two separate failures: a connection that is down, and one that still answers
        // isConnected() with true but cannot take the message. The second reaches the client only
        // as an exception.
        if (!connected) {
            throw std::logic_error("Connection has been reset");
        }
        if (throwOnSend) {
            throw std::runtime_error("No buffer free");
        }
        sent.push_back(message);
    }
    void setHandler(RyxHandler*) override {}
    void setErrorHandler(std::function<void()> handler) override {
        errorHandler = std::move(handler);
    }
    bool isConnected() override { return connected; }
    bool isLocal() override { return true; }
    SocketAddress remoteAddress() override { return SocketAddress(); }

    // The transport is lost: the error handler runs once.
    void fail() {
        // Cleared before the handler runs, so that the client finds the connection already down
        // from inside the callback.
        connected = false;
        if (errorHandler) {
            // Runs a copy, so the function being executed stays alive even if the callback
            // replaces or clears the stored one.
            const std::function<void()> handler = errorHandler;
            handler();
        }
    }

    bool connected = true;
    bool throwOnSend = false;
    std::vector<ryx::ControlMessage> sent;
    std::function<void()> errorHandler;
};

// A connect client whose attempts the test completes, used once until reset as
// the socket form is.
class ManualConnectClient final : public RyxConnectClient {
public:
    void connect(const Completion& completion) override {
        if (used) {
            throw std::logic_error("Connect client can only be used once until reset");
        }
        if (throwOnConnect) {
            throw std::runtime_error("No socket");
        }
        // Set after both throws, so an attempt that throws neither uses up the client nor counts
        // in attempts.
        used = true;
        pending = completion;
        ++attempts;
    }
    std::string targetName() override { return "127.0.0.1:8886"; }
    void reset() override {
        used = false;
        ++resets;
    }
    void disconnect() override { ++disconnects; }
    void setServiceName(const std::string&) override {}

    // Completes the attempt under way; an empty pointer fails it.
    void complete(const std::shared_ptr<RyxConnection>& connection) {
        // Taken out and cleared before it is called, so a completion that starts a new attempt
        // does not have its own pending entry wiped.
        const Completion completion = pending;
        pending = Completion();
        if (connection) {
            // Success makes the connect client usable again; after a failure it stays used, and
            // connect() throws until reset() is called.
            used = false;
        }
        completion(connection);
    }

    Completion pending;
    bool used = false;
    bool throwOnConnect = false;
    int attempts = 0;
    int resets = 0;
    int disconnects = 0;
};

class RyxPtzClientTest : public ::testing::Test {
protected:
    // Connected, with a token, nothing sent yet.
    void connectWithToken() {
        // No movement is held at this point, so neither the completion nor the token sends a
        // message.
        ptz_.startConnect();
        connectClient_->complete(connection_);
        ptz_.setBearerToken("token-1");
    }

    // Expected parameters of one movement: the given axes with the camera id and token added. An
    // empty axes map leaves just those two.
    static Parameters movement(const std::string& token, const Parameters& axes) {
        Parameters result = axes;
        result["cameraId"] = "camera-7";
        result["bearerToken"] = token;
        return result;
    }

    std::shared_ptr<ManualConnectClient> connectClient_ = std::make_shared<ManualConnectClient>();
    std::shared_ptr<RecordingConnection> connection_ = std::make_shared<RecordingConnection>();
    // Declared after the fakes because its initializer uses connectClient_.
    RyxPtzClient ptz_{connectClient_, "camera-7"};
};

TEST_F(RyxPtzClientTest, HeldAxesGoOutAsOneMovementOnceConnectedAndTokenKnown) {
    // Either event can be the one that releases the held movement: the completion when the token
    // came first, the token when the connection did.
    for (const bool tokenFirst : {true, false}) {
        SCOPED_TRACE(tokenFirst ? "token first" : "connection first");
        auto connectClient = std::make_shared<ManualConnectClient>();
        auto connection = std::make_shared<RecordingConnection>();
        RyxPtzClient ptz(connectClient, "camera-7");
        ptz.move(0.5, std::nullopt, std::nullopt);
        ptz.move(std::nullopt, 1.0, std::nullopt);
        ptz.move(0.25, std::nullopt, std::nullopt);  // the latest pan wins
        ptz.startConnect();
        if (tokenFirst) {
            ptz.setBearerToken("token-1");
            EXPECT_TRUE(connection->sent.empty());
            connectClient->complete(connection);
        } else {
            connectClient->complete(connection);
            EXPECT_TRUE(connection->sent.empty());
            ptz.setBearerToken("token-1");
        }
        // Three calls to move() end in a single message, as held axes are merged and not queued.
        ASSERT_EQ(connection->sent.size(), 1u);
        const ryx::ControlMessage& sent = connection->sent[0];
        EXPECT_EQ(sent.code, static_cast<uint32_t>(ryx::ControlCode::PtzMove));
        EXPECT_EQ(sent.kind, static_cast<uint32_t>(ryx::ControlKind::Notification));
        EXPECT_EQ(sent.sequence, 1u);
        EXPECT_EQ(sent.status, 0u);
        EXPECT_EQ(sent.parameters, movement("token-1", {{"pan", "0.25"}, {"tilt", "1"}}));
    }
}

TEST_F(RyxPtzClientTest, MovementsGoOutAtOnceNumberedFromOne) {
    connectWithToken();
    ptz_.move(0.1, std::nullopt, std::nullopt);
    // The value is passed on as given, without a range check, and appears as the text "-inf".
    ptz_.move(std::nullopt, std::nullopt, -std::numeric_limits<double>::infinity());
    // A movement without axes is still a message of its own and uses a sequence number.
    ptz_.move(std::nullopt, std::nullopt, std::nullopt);

    ASSERT_EQ(connection_->sent.size(), 3u);
    EXPECT_EQ(connection_->sent[0].parameters,
              movement("token-1", {{"pan", "0.10000000000000001"}}));
    EXPECT_EQ(connection_->sent[1].parameters, movement("token-1", {{"zoom", "-inf"}}));
    EXPECT_EQ(connection_->sent[2].parameters, movement("token-1", {}));
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(connection_->sent[i].sequence, i + 1);
    }
}

TEST_F(RyxPtzClientTest, StartConnectRefusesWhileConnectingOrConnectedAndRetriesAfterFailure) {
    ptz_.startConnect();
    EXPECT_THROW(ptz_.startConnect(), std::logic_error);
    // An empty connection reports failure; coming from Connecting, the client falls back to Idle,
    // from which startConnect() is allowed again.
    connectClient_->complete(nullptr);
    EXPECT_EQ(ptz_.state(), RyxPtzClient::State::Idle);

    // The failed attempt left the connect client used; the client resets it first.
    EXPECT_NO_THROW(ptz_.startConnect());
    EXPECT_EQ(connectClient_->attempts, 2);
    connectClient_->complete(connection_);
    // Caught by hand because EXPECT_THROW checks the type only, and the text matters here as well.
    try {
        ptz_.startConnect();
        ADD_FAILURE() << "startConnect while connected did not throw";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "RyxPtzClient: Already connecting or connected");
    }
    // Still 2: the refusal comes before the connect client is touched.
    EXPECT_EQ(connectClient_->attempts, 2);
}

TEST_F(RyxPtzClientTest, ConnectClientFailureLeavesTheClientIdle) {
    connectClient_->throwOnConnect = true;
    // The exception passes through startConnect() before the state is assigned, which is why the
    // client is still Idle and can start again below.
    EXPECT_THROW(ptz_.startConnect(), std::runtime_error);
    EXPECT_EQ(ptz_.state(), RyxPtzClient::State::Idle);
    connectClient_->throwOnConnect = false;
    EXPECT_NO_THROW(ptz_.startConnect());
}

TEST_F(RyxPtzClientTest, EmptyTokenKeepsTheHeldMovement) {
    ptz_.startConnect();
    connectClient_->complete(connection_);
    // Connected but without a token, so the pan is held.
    ptz_.move(0.5, std::nullopt, std::nullopt);
    // Setting a token tries to send what is held; with an empty one the send is refused and the
    // pan stays for the next token.
    ptz_.setBearerToken("");
    EXPECT_TRUE(connection_->sent.empty());

    ptz_.setBearerToken("token-2");
    ASSERT_EQ(connection_->sent.size(), 1u);
    EXPECT_EQ(connection_->sent[0].parameters, movement("token-2", {{"pan", "0.5"}}));
}

TEST_F(RyxPtzClientTest, LostConnectionIsNotUsedAndTheNextMovementReconnects) {
    struct Case {
        const char* name;
        bool errorReported;  // else the connection only answers isConnected false
    };
    // The client can learn of the loss in two ways: through the error handler, which sets Lost at
    // once, or by asking the connection when the next movement is sent. Both must end in the same
    // state with the same counts.
    for (const Case& c : {Case{"error reported", true}, Case{"error not yet reported", false}}) {
        SCOPED_TRACE(c.name);
        auto connectClient = std::make_shared<ManualConnectClient>();
        auto first = std::make_shared<RecordingConnection>();
        RyxPtzClient ptz(connectClient, "camera-7");
        ptz.startConnect();
        connectClient->complete(first);
        ptz.setBearerToken("token-1");
        ptz.move(0.5, std::nullopt, std::nullopt);
        ASSERT_EQ(first->sent.size(), 1u);

        if (c.errorReported) {
            first->fail();
            EXPECT_EQ(ptz.state(), RyxPtzClient::State::Lost);
        } else {
            first->connected = false;
        }
        // In the second case this call does everything: it finds the connection down, gives it up,
        // holds the tilt and starts the reconnect.
        ptz.move(std::nullopt, 0.75, std::nullopt);
        EXPECT_EQ(first->sent.size(), 1u);
        EXPECT_EQ(ptz.state(), RyxPtzClient::State::Reconnecting);
        EXPECT_EQ(connectClient->attempts, 2);
        // One disconnect in both cases, so the loss was handled once.
        EXPECT_EQ(connectClient->disconnects, 1);

        // While Reconnecting a movement is only held and starts no further attempt.
        ptz.move(std::nullopt, std::nullopt, 2.0);  // held with the tilt
        auto second = std::make_shared<RecordingConnection>();
        connectClient->complete(second);
        ASSERT_EQ(second->sent.size(), 1u);
        // The pan sent over the first connection was number 1, and the count goes on across
        // connections.
        EXPECT_EQ(second->sent[0].sequence, 2u);
        EXPECT_EQ(second->sent[0].parameters,
                  movement("token-1", {{"tilt", "0.75"}, {"zoom", "2"}}));
        EXPECT_EQ(ptz.state(), RyxPtzClient::State::Connected);
    }
}

TEST_F(RyxPtzClientTest, FailedReconnectIsTriedAgainOnTheNextMovement) {
    connectWithToken();
    connection_->fail();
    ptz_.move(0.5, std::nullopt, std::nullopt);
    // Fails the reconnect that the movement started, which leads back to Lost and not to Idle,
    // with the pan still held.
    connectClient_->complete(nullptr);
    EXPECT_EQ(ptz_.state(), RyxPtzClient::State::Lost);

    connectClient_->throwOnConnect = true;
    // An exception from the connect client is caught inside move(), unlike in startConnect(); the
    // tilt joins the held pan and the state stays Lost.
    EXPECT_NO_THROW(ptz_.move(std::nullopt, 0.25, std::nullopt));
    EXPECT_EQ(ptz_.state(), RyxPtzClient::State::Lost);
    connectClient_->throwOnConnect = false;

    // Adds no axis but still triggers the retry, so the message below holds exactly the pan and
    // tilt from before.
    ptz_.move(std::nullopt, std::nullopt, std::nullopt);
    // The first connect, the failed reconnect and this one; the attempt that threw was not
    // counted.
    EXPECT_EQ(connectClient_->attempts, 3);
    auto fresh = std::make_shared<RecordingConnection>();
    connectClient_->complete(fresh);
    ASSERT_EQ(fresh->sent.size(), 1u);
    EXPECT_EQ(fresh->sent[0].parameters, movement("token-1", {{"pan", "0.5"}, {"tilt", "0.25"}}));
    EXPECT_EQ(fresh->sent[0].sequence, 1u);  // nothing went out before
}

TEST_F(RyxPtzClientTest, MovementTheConnectionCannotTakeIsHeldForTheNextConnection) {
    connectWithToken();
    connection_->throwOnSend = true;
    EXPECT_NO_THROW(ptz_.move(0.5, std::nullopt, std::nullopt));
    EXPECT_TRUE(connection_->sent.empty());
    // The exception is treated as a lost connection although isConnected() still says true, and
    // the same call to move() goes on to reconnect.
    EXPECT_EQ(ptz_.state(), RyxPtzClient::State::Reconnecting);

    auto fresh = std::make_shared<RecordingConnection>();
    connectClient_->complete(fresh);
    ASSERT_EQ(fresh->sent.size(), 1u);
    // The send that threw used no number, so the first message that gets through is 1.
    EXPECT_EQ(fresh->sent[0].sequence, 1u);
    EXPECT_EQ(fresh->sent[0].parameters, movement("token-1", {{"pan", "0.5"}}));
}

}  // namespace
}  // namespace quorvel
