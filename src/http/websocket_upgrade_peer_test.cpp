// The opening handshake against independent implementations on loopback: our
// client upgrade through the HTTP client to the ws and python3-websockets servers,
// and the ws client against our server-side upgrade over an accepted TCP socket.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/pseudo_random_source.h"
#include "http/http_web_socket_connector.h"
#include "http/section_of.h"
#include "http/testing/client_harness.h"
#include "http/testing/upgrade_server.h"
#include "http/testing/websocket_messages.h"
#include "http/testing/websocket_test_peer.h"
#include "http/uri.h"
#include "http/web_response.h"
#include "http/websocket.h"
#include "http/websocket_server_upgrade.h"
#include "tests/support/peer_process.h"
#include "tests/support/run_process.h"
#include "tests/support/wait.h"
#include "tests/support/websocket_test_frames.h"

namespace quorvel {
namespace {

using testing::Message;
using testing::WebSocketEchoPeer;
using testing::WebSocketPeerKind;

// Three parent steps climb from this source file to the repository root: "/r/src/http/x.cpp" gives
// "/r/src/http", then "/r/src", then "/r". The script path in runClient() hangs off it, so moving
// this file to another depth breaks that path.
const std::filesystem::path kRepository =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();

// Skips, or fails under CI=true, when the peer cannot run here; true when it can.
bool peerAvailable(WebSocketPeerKind kind) {
    const std::string missing = WebSocketEchoPeer::missing(kind);
    if (missing.empty()) {
        return true;
    }
    if (testing::peersRequired()) {
        ADD_FAILURE() << "WebSocket peer needs " << missing;
    } else {
        std::cout << "*** SKIPPED: WebSocket peer " << WebSocketEchoPeer::name(kind) << " needs "
                  << missing << " (install it with tools/install-deps.sh)\n";
    }
    return false;
}

class ClientUpgradePeerTest : public ::testing::TestWithParam<WebSocketPeerKind> {
protected:
    // Member destruction would run on the test thread, so the three objects used on the harness
    // thread are released there first. The sender goes before the socket it was built on, and
    // runSync returns before the harness itself is destroyed.
    ~ClientUpgradePeerTest() override {
        harness.thread.runSync([this] {
            sender.reset();
            webSocket.reset();
            connector.reset();
        });
    }

public:
    // The socket is stored before the atomic flag is set, so a test thread that sees connected as
    // true also sees the pointer. A null result sets the flag too, which lets the test tell a
    // failed connect from one that never reported.
    void onConnected(const std::shared_ptr<WebSocket>& result) {
        webSocket = result;
        connected = true;
    }

protected:
    testing::ClientHarness harness;
    std::shared_ptr<HttpWebSocketConnector> connector;
    std::shared_ptr<WebSocket> webSocket;
    std::atomic<bool> connected{false};
    testing::MessageCollector collector;
    std::unique_ptr<testing::MessageSender> sender;
};

TEST_P(ClientUpgradePeerTest, UpgradesThroughTheHttpClientAndEchoesMessages) {
    if (!peerAvailable(GetParam())) {
        GTEST_SKIP();
    }
    WebSocketEchoPeer peer(GetParam());
    harness.thread.runSync([&] {
        connector = std::make_shared<HttpWebSocketConnector>(
            harness.thread.reactor(), harness.client, std::make_shared<PseudoRandomSource>(),
            Uri("ws://127.0.0.1:" + std::to_string(peer.port()) + "/ws/ryxserver"));
        connector->connect(makeDelegate<&ClientUpgradePeerTest::onConnected>(this));
    });
    ASSERT_TRUE(testing::waitUntil([&] { return connected.load(); }));
    ASSERT_NE(webSocket, nullptr);

    // The text holds a two-byte UTF-8 character, so its byte count differs from its character
    // count.
    std::vector<Message> messages = {{websocket::Text, "h\xc3\xa9llo"}};
    // The sizes sit on the frame length encodings: 125 is the last to fit the 7-bit length, 126
    // the first to need the 16-bit field and 65536 the first to need the 64-bit one. Zero covers
    // an empty message.
    for (size_t size : {0u, 125u, 126u, 65536u, 300000u}) {
        messages.push_back(
            {websocket::Binary, testing::patternBytes(size, static_cast<unsigned>(size))});
    }
    harness.thread.runSync([&] {
        collector.start(*webSocket);
        sender = std::make_unique<testing::MessageSender>(*webSocket, messages);
        sender->start();
    });
    // A close also ends the wait, so an early disconnect is reported with its error below instead
    // of running out the ten seconds.
    ASSERT_TRUE(testing::waitUntil(
        [&] { return collector.count() == messages.size() || collector.closed(); },
        std::chrono::seconds(10)));
    const std::vector<Message> echoed = collector.messages();
    ASSERT_EQ(echoed.size(), messages.size()) << "closed with error " << collector.closeError();
    for (size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(echoed[i].type, messages[i].type) << i;
        EXPECT_TRUE(echoed[i].data == messages[i].data) << i;
    }
    EXPECT_EQ(sender->failures(), 0);
}

INSTANTIATE_TEST_SUITE_P(Peers, ClientUpgradePeerTest,
                         ::testing::Values(WebSocketPeerKind::NodeWs,
                                           WebSocketPeerKind::PythonWebsockets),
                         [](const ::testing::TestParamInfo<WebSocketPeerKind>& param) {
                             return std::string(param.param == WebSocketPeerKind::NodeWs
                                                    ? "NodeWs"
                                                    : "PythonWebsockets");
                         });

// Our server-side upgrade, answering with the sub-protocol "chat" and echoing.
class ServerUpgradePeerTest : public ::testing::Test {
protected:
    ~ServerUpgradePeerTest() override {
        // The echoes were started on the reactor thread and are destroyed there as well, while the
        // reactor member is still running.
        reactor.runSync([this] { echoes.clear(); });
    }

    // Runs for each request head the server reads. A failed check fills in the answer, which is
    // sent as it stands, and no echo is created; otherwise the accepted socket goes straight to a
    // new MessageEcho.
    void onHead(testing::AcceptedRequest& request) {
        WebResponseInfo answer;
        if (!checkWebSocketUpgradeRequest(request.headers(), answer)) {
            request.sendAnswer(answer);
            return;
        }
        echoes.push_back(std::make_unique<testing::MessageEcho>());
        echoes.back()->start(
            acceptWebSocketUpgrade(request, request, reactor.reactor(), random, sectionOf("chat")),
            reactor.reactor());
    }

    // Runs the Node script as a separate process and returns its result, whose output the tests
    // compare in full. The version string is passed through as the last argument.
    testing::ProcessResult runClient(int port, const std::string& version) {
        return testing::runProcess(
            {testing::findProgram("node"), (kRepository / "tools/node/ws_client_peer.js").string(),
             "ws://127.0.0.1:" + std::to_string(port) + "/ws/ryxserver", version});
    }

    testing::ReactorThread reactor;
    std::shared_ptr<PseudoRandomSource> random = std::make_shared<PseudoRandomSource>();
    // One entry per accepted upgrade, kept until the fixture ends because the exchange goes on
    // after onHead() returns.
    std::vector<std::unique_ptr<testing::MessageEcho>> echoes;
};

TEST_F(ServerUpgradePeerTest, WsClientUpgradesAndExchangesMessages) {
    if (!peerAvailable(WebSocketPeerKind::NodeWs)) {
        GTEST_SKIP();
    }
    testing::UpgradeServer server(reactor, [this](testing::AcceptedRequest& r) { onHead(r); });
    const testing::ProcessResult result = runClient(server.port(), "13");
    // The close reply carries no status, which ws reports as 1005.
    EXPECT_EQ(result.output, "protocol chat\necho 0 ok\necho 1 ok\necho 2 ok\nclosed 1005\n");
}

TEST_F(ServerUpgradePeerTest, WsClientOfAnotherVersionIsToldToUse13) {
    if (!peerAvailable(WebSocketPeerKind::NodeWs)) {
        GTEST_SKIP();
    }
    testing::UpgradeServer server(reactor, [this](testing::AcceptedRequest& r) { onHead(r); });
    // Version 8 fails the check in onHead(), so the client prints the refusal's status and the
    // version offered there, and no echo is started.
    const testing::ProcessResult result = runClient(server.port(), "8");
    EXPECT_EQ(result.output, "status 426 version 13\n");
}

}  // namespace
}  // namespace quorvel
