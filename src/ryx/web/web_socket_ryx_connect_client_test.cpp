/*
 * Tests the connect client at two levels. The fixture runs it against a fake web service whose
 * requests the test answers by hand, which makes the order of upgrade, fallback and failure
 * explicit. The later tests use the real HTTP client over TCP, once against an echoing WebSocket
 * server and once against a peer that stays silent. The client lives on a loop thread, so the test
 * thread creates, calls and releases it through runSync() and watches for results with
 * waitOnLoop().
 */
#include "ryx/web/web_socket_ryx_connect_client.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/base/pseudo_random_source.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "http/message/web_response.h"
#include "http/testing/client_harness.h"
#include "http/testing/upgrade_server.h"
#include "http/testing/websocket_messages.h"
#include "http/websocket/websocket_server_upgrade.h"
#include "ryx/connection/socket_ryx_connection.h"
#include "ryx/web/generic_ryx_connection.h"
#include "tests/support/blocking_tcp_peer.h"
#include "tests/support/fake_web_service.h"
#include "tests/support/loop_wait.h"
#include "tests/support/reactor_thread.h"

namespace quorvel {
namespace {

using testing::FakeRequest;
using testing::FakeWebService;
using testing::ReactorThread;
using testing::waitOnLoop;

// Records the code of each control message in order of arrival, so a test can check both how many
// came back and which ones.
class ControlCounter : public RyxHandler {
public:
    void setUnblockCallback(const Delegate<void()>&) override {}
    bool handleSample(MediaSamplePtr) override { return true; }
    void handleSampleAck(const ryx::SampleAck&) override {}
    void handleAudioInfoHeader(const ryx::TrackAudioInfo&) override {}
    void handleVideoInfoHeader(const ryx::TrackVideoInfo&) override {}
    void handleTrackHeader(const ryx::TrackDescription&) override {}
    void handleSectionHeader(const ryx::SectionHeader&) override {}
    void handleControlMessage(const ryx::ControlMessage& message) override {
        codes.push_back(message.code);
    }
    std::vector<uint32_t> codes;
};

// Stores every completion, empty pointers included, so the size of the vector is the number of
// finished attempts. The stored pointers also keep the connections alive.
struct Results {
    void onConnection(const std::shared_ptr<RyxConnection>& connection) {
        connections.push_back(connection);
    }
    std::vector<std::shared_ptr<RyxConnection>> connections;
};

// The fake service collects requests in the order the client makes them, and tests address them by
// position over the whole test, not per attempt.
class WebSocketRyxConnectClientFallbackTest : public ::testing::Test {
public:
    WebSocketRyxConnectClientFallbackTest() {
        loop.runSync([this] {
            client = std::make_unique<WebSocketRyxConnectClient>(
                loop.reactor(), service, pool, samples, std::make_shared<PseudoRandomSource>());
        });
    }
    ~WebSocketRyxConnectClientFallbackTest() override {
        // The connections, the client and the recorded requests are let go on the loop thread,
        // where they were used, and not during member destruction on the test thread.
        loop.runSync([this] {
            results.connections.clear();
            client.reset();
            service->requests.clear();
        });
    }
    void connect() {
        // The delegate refers to the results member by address, so the client must be gone before
        // that member is; the destructor body sees to it.
        loop.runSync([this] { client->connect(makeDelegate<&Results::onConnection>(&results)); });
    }
    // Polls on the loop, where the client adds its requests. Gives an empty pointer when the wait
    // runs out, so callers assert on the result before using it.
    std::shared_ptr<FakeRequest> waitForRequest(size_t index) {
        std::shared_ptr<FakeRequest> found;
        EXPECT_TRUE(waitOnLoop(loop,
                               [&] {
                                   found = service->requests.size() > index
                                               ? service->requests[index]
                                               : nullptr;
                                   return found != nullptr;
                               }))
            << "no request " << index;
        return found;
    }

    ReactorThread loop;
    std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>(1024);
    std::shared_ptr<SamplePool> samples = std::make_shared<SamplePool>(pool);
    std::shared_ptr<FakeWebService> service = std::make_shared<FakeWebService>("camera.example");
    std::unique_ptr<WebSocketRyxConnectClient> client;
    Results results;
};

// The requests are numbered through both attempts: 0 is the first upgrade, 1 and 2 open the
// session, and 3 is the second upgrade.
TEST_F(WebSocketRyxConnectClientFallbackTest, FallsBackToOneSharedLongPollSession) {
    loop.runSync([&] { client->setQueryParameters({{"a", "1"}, {"b", "2"}}); });
    connect();
    const auto upgrade = waitForRequest(0);
    ASSERT_TRUE(upgrade);
    // The parameters sit in a std::map, so they appear in key order whatever order the caller
    // listed them in.
    EXPECT_EQ(upgrade->url, "/ws/ryxserver?a=1&b=2");
    EXPECT_EQ(upgrade->field("Upgrade"), "websocket");
    // Any answer that yields no WebSocket sends the client to its fallback; the second attempt
    // below gets a 400 to show that the status does not have to be 404.
    loop.runSync([&] { upgrade->answer(404, true); });

    const auto get = waitForRequest(1);
    const auto noop = waitForRequest(2);
    ASSERT_TRUE(get && noop);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The session id that follows is left out of the comparison.
    EXPECT_EQ(get->url.rfind("/streaming?sessid=", 0), 0u) << get->url;
    // The session id already opens the query, so here the same parameters follow with '&' and not
    // with '?'.
    EXPECT_NE(get->url.find("&a=1&b=2"), std::string::npos) << get->url;
    loop.runSync([&] {
        get->answer(200);
        noop->answer(200);
    });
    ASSERT_TRUE(waitOnLoop(loop, [&] { return results.connections.size() == 1; }));
    loop.runSync([&] {
        const auto channel =
            std::dynamic_pointer_cast<GenericRyxConnection>(results.connections[0]);
        ASSERT_TRUE(channel);
        EXPECT_EQ(channel->channel(), 1);
        EXPECT_TRUE(channel->isConnected());
    });
    // finish() posts its clean-up to the loop; draining lets it run, so the second attempt starts
    // from a client that has been reset.
    testing::drainLoop(loop);

    // The next refused upgrade takes the next channel of the same session.
    connect();
    const auto second = waitForRequest(3);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->url, "/ws/ryxserver?a=1&b=2");
    loop.runSync([&] { second->answer(400, true); });
    ASSERT_TRUE(waitOnLoop(loop, [&] { return results.connections.size() == 2; }));
    loop.runSync([&] {
        const auto channel =
            std::dynamic_pointer_cast<GenericRyxConnection>(results.connections[1]);
        ASSERT_TRUE(channel);
        // Number 2 shows that the multiplexer still counts channel 1, whose connection is held in
        // results.
        EXPECT_EQ(channel->channel(), 2);
        // Three requests from the first attempt plus one upgrade make four; a second session would
        // have added more.
        EXPECT_EQ(service->requests.size(), 4u);  // no new GET
    });
}

TEST_F(WebSocketRyxConnectClientFallbackTest, GivesAnEmptyPointerWhenTheFallbackFailsToo) {
    connect();
    const auto upgrade = waitForRequest(0);
    ASSERT_TRUE(upgrade);
    // The upgrade fails here without any HTTP answer, and the client must still try the long-poll
    // session.
    loop.runSync([&] { upgrade->fail(2); });
    const auto get = waitForRequest(1);
    ASSERT_TRUE(get);
    // Refusing the session's GET is enough to end the attempt; the test answers no other request.
    loop.runSync([&] { get->answer(404); });
    // A size of 1 means the completion was called, and the next check shows that it was called
    // with an empty pointer. Without this wait, a missing call could not be told from a failed
    // attempt.
    ASSERT_TRUE(waitOnLoop(loop, [&] { return results.connections.size() == 1; }));
    loop.runSync([&] { EXPECT_EQ(results.connections[0], nullptr); });
}

TEST_F(WebSocketRyxConnectClientFallbackTest, DropsAnUpgradeAnswerThatArrivesAfterReset) {
    connect();
    const auto upgrade = waitForRequest(0);
    ASSERT_TRUE(upgrade);
    loop.runSync([&] {
        // reset() drops the completion and the connector together, so the attempt ends without a
        // result and without a fallback request.
        client->reset();
        EXPECT_EQ(service->requests.size(), 1u);
    });
    // Anything still posted runs now, so the checks below would catch a late completion or a
    // second request.
    testing::drainLoop(loop);
    loop.runSync([&] {
        EXPECT_TRUE(results.connections.empty());
        EXPECT_EQ(service->requests.size(), 1u);
    });
}

TEST_F(WebSocketRyxConnectClientFallbackTest, TheServiceNameSelectsThePath) {
    loop.runSync([&] {
        EXPECT_EQ(client->servicePath(), "/ws/ryxserver");
        client->setServiceName("ryxptz");
        EXPECT_EQ(client->servicePath(), "/ws/ryxptz");
        // An empty name restores the default path and does not leave a bare "/ws/".
        client->setServiceName("");
        EXPECT_EQ(client->servicePath(), "/ws/ryxserver");
        EXPECT_EQ(client->targetName(), "camera.example");
    });
}

// Our connect client against our server-side upgrade over real TCP: the objects
// travel over the WebSocket and come back from the echoing server.
TEST(WebSocketRyxConnectClientTest, CarriesObjectsOverAnAcceptedUpgrade) {
    testing::ClientHarness harness;
    const auto random = std::make_shared<PseudoRandomSource>();
    std::vector<std::unique_ptr<testing::MessageEcho>> echoes;
    std::vector<std::string> targets;
    testing::UpgradeServer server(harness.thread, [&](testing::AcceptedRequest& request) {
        // Noted before the request is checked, so a fallback request would show up here as well as
        // an upgrade.
        targets.push_back(request.headers().target().str());
        WebResponseInfo answer;
        // When the check fails, it has filled in the answer that is sent back as the refusal.
        if (!checkWebSocketUpgradeRequest(request.headers(), answer)) {
            request.sendAnswer(answer);
            return;
        }
        // Kept outside the callback because the echo has to outlive it, for as long as the client
        // uses the WebSocket.
        echoes.push_back(std::make_unique<testing::MessageEcho>());
        echoes.back()->start(acceptWebSocketUpgrade(request, request, harness.thread.reactor(),
                                                    random, sectionOf("")),
                             harness.thread.reactor());
    });
    auto pool = std::make_shared<BufferPool>(1024);
    auto samples = std::make_shared<SamplePool>(pool);
    std::unique_ptr<WebSocketRyxConnectClient> client;
    Results results;
    ControlCounter handler;
    harness.thread.runSync([&] {
        // This constructor takes the HTTP client and a host and builds the web service client
        // itself; false selects plain http for the local server.
        client = std::make_unique<WebSocketRyxConnectClient>(harness.thread.reactor(),
                                                             harness.client, pool, samples, random,
                                                             server.authority(), false);
        client->connect(makeDelegate<&Results::onConnection>(&results));
    });
    ASSERT_TRUE(waitOnLoop(
        harness.thread, [&] { return results.connections.size() == 1; }, std::chrono::seconds(10)));
    harness.thread.runSync([&] {
        const auto& connection = results.connections[0];
        // The type tells the two paths apart: the fallback would have given a channel connection
        // instead.
        ASSERT_TRUE(std::dynamic_pointer_cast<SocketRyxConnection>(connection));
        connection->setHandler(&handler);
        ryx::ControlMessage message;
        message.code = 42;
        // Sending goes through the same handler call that delivers messages. The server returns
        // the bytes unchanged, so the connection reads its own message and passes code 42 to the
        // handler.
        connection->handleControlMessage(message);
    });
    EXPECT_TRUE(waitOnLoop(harness.thread, [&] { return handler.codes.size() == 1; }));
    harness.thread.runSync([&] {
        EXPECT_EQ(handler.codes, std::vector<uint32_t>{42});
        // The long-poll fallback stayed idle.
        EXPECT_EQ(targets, std::vector<std::string>{"/ws/ryxserver"});
        // The connection holds the address of the local handler, so it is released first and on
        // the loop, before the locals go out of scope.
        results.connections.clear();
        client.reset();
        echoes.clear();
    });
}

// A web server that takes the connection and never answers, as a black-holed
// recorder address does: neither the upgrade nor the long-poll fallback completes,
// and the HTTP client's own limits are far longer. The attempt fails at the
// connect deadline, and the next attempt after a reset fails the same way.
TEST(WebSocketRyxConnectClientTest, AttemptThatNeverCompletesFailsAtTheConnectDeadline) {
    testing::ClientHarness harness;
    testing::BlockingTcpPeer silent;
    auto pool = std::make_shared<BufferPool>(1024);
    auto samples = std::make_shared<SamplePool>(pool);
    std::unique_ptr<WebSocketRyxConnectClient> client;
    Results results;
    harness.thread.runSync([&] {
        client = std::make_unique<WebSocketRyxConnectClient>(
            harness.thread.reactor(), harness.client, pool, samples,
            std::make_shared<PseudoRandomSource>(), "127.0.0.1:" + std::to_string(silent.port()),
            false);
        // Set before connect(), which reads the value when it starts the timer. With 200 ms, both
        // attempts fit easily within the waits of 5 seconds below.
        client->setConnectDeadline(Duration::milliseconds(200));
    });
    for (size_t attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        harness.thread.runSync([&] {
            // Before the first attempt there is nothing to abandon, and the call has no effect on
            // it.
            client->reset();
            client->connect(makeDelegate<&Results::onConnection>(&results));
        });
        // Results pile up over the attempts, so the second pass waits for two entries; checking
        // only the last one then looks at the attempt just made.
        ASSERT_TRUE(waitOnLoop(
            harness.thread, [&] { return results.connections.size() == attempt; },
            std::chrono::seconds(5)));
        harness.thread.runSync([&] { EXPECT_EQ(results.connections.back(), nullptr); });
    }
    harness.thread.runSync([&] { client.reset(); });
}

}  // namespace
}  // namespace quorvel
