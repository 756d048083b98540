/*
 * Runs a real HttpServer on a loopback port and lets WebSocket clients in separate processes, one
 * for Node and one for Python, upgrade and exchange messages with it. The server passes an upgrade
 * to EchoUpgradeHandler, whose acceptor receives the WebSocket and starts an echo on it. The
 * clients print what they saw, and each test compares that output as a whole, so a missing, extra
 * or reordered line fails it.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/base/pseudo_random_source.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/net/asio_socket_factory.h"
#include "http/message/web_response.h"
#include "http/testing/websocket_messages.h"
#include "http/testing/websocket_test_peer.h"
#include "httpserver/server/http_server.h"
#include "httpserver/server/http_upgrade_handler.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/peer_process.h"
#include "tests/support/peer_required.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/repository.h"
#include "tests/support/run_process.h"

namespace quorvel {
namespace {

// Takes every upgrade with the sub-protocol "chat" (deciding on a later reactor
// turn, as a real handler would) and echoes the messages.
class EchoUpgradeHandler : public HttpUpgradeHandler {
public:
    // Belongs to one upgrade. It owns the echo, so it has to live as long as messages are to be
    // answered.
    class Acceptor : public UpgradeAcceptor {
    public:
        explicit Acceptor(std::shared_ptr<Reactor> reactor) : reactor_(std::move(reactor)) {}
        void accept(std::shared_ptr<WebSocket> webSocket) override {
            echo_.start(std::move(webSocket), reactor_);
            complete_ = true;
        }
        bool isComplete() const override { return complete_; }
        std::string protocol() const override { return "chat"; }
        void cancel() override {}

    private:
        std::shared_ptr<Reactor> reactor_;
        testing::MessageEcho echo_;
        bool complete_ = false;
    };

    explicit EchoUpgradeHandler(std::shared_ptr<Reactor> reactor) : reactor_(std::move(reactor)) {}

    // The acceptor is kept in acceptors_ until the handler goes, which keeps its echo alive after
    // the decision. The posted call copies decide, since the reference may not last until a later
    // turn, and holds the acceptor so the raw pointer it passes stays valid.
    std::shared_ptr<UpgradeAcceptor> upgrade(const MessageHeaders&,
                                             const Decision& decide) override {
        const auto acceptor = std::make_shared<Acceptor>(reactor_);
        acceptors_.push_back(acceptor);
        reactor_->post(token_,
                       [decide, acceptor] { decide(true, WebResponseInfo(), acceptor.get()); });
        return acceptor;
    }

private:
    std::shared_ptr<Reactor> reactor_;
    std::vector<std::shared_ptr<Acceptor>> acceptors_;
    AsyncHandle token_;
};

// Compares the echoes itself and prints only True or False, which keeps the payloads out of the
// expected output. The binary message of 200000 bytes is over the 65535 that a 16-bit frame length
// can hold, and its bytes run 0, 7, 14 and so on, wrapping at 256 (index 37 gives 3), so shifted
// or lost data shows. The whole exchange is given 10 seconds, so a stalled echo ends in an error
// instead of a hang.
constexpr const char* kPythonClient = R"(
import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1], subprotocols=['chat']) as ws:
        print('protocol', ws.subprotocol)
        await ws.send('hello from python')
        print('text', await ws.recv() == 'hello from python')
        data = bytes(i * 7 % 256 for i in range(200000))
        await ws.send(data)
        print('binary', await ws.recv() == data)
asyncio.run(asyncio.wait_for(main(), 10))
)";

class WebSocketOnServerTest : public ::testing::Test {
protected:
    // The member initializers have run before this body, so port is already chosen when the
    // server's address is built from it.
    WebSocketOnServerTest() {
        reactor.runSync([this] {
            handler = std::make_shared<EchoUpgradeHandler>(reactor.reactor());
            server =
                std::make_unique<HttpServer>(reactor.reactor(), std::make_shared<BufferPool>(4096),
                                             std::make_shared<AsioSocketFactory>(reactor.reactor()),
                                             std::make_shared<PseudoRandomSource>(),
                                             SocketAddress(inet::IPv4, "127.0.0.1", port));
            server->setUpgradeHandler(handler);
        });
    }
    // Both pointers are dropped inside runSync(), so the member destructors that follow find them
    // empty and release nothing on the test's own thread.
    ~WebSocketOnServerTest() override {
        reactor.runSync([this] {
            server.reset();
            handler.reset();
        });
    }

    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/ws/ryxserver"; }

    // Declared first and so destroyed last, after the server and handler that were built on its
    // reactor.
    testing::ReactorThread reactor;
    int port = testing::freePort(testing::Transport::Tcp);
    std::shared_ptr<EchoUpgradeHandler> handler;
    std::unique_ptr<HttpServer> server;
};

TEST_F(WebSocketOnServerTest, WsClientUpgradesAndExchangesMessages) {
    const std::string missing =
        testing::WebSocketEchoPeer::missing(testing::WebSocketPeerKind::NodeWs);
    TARVO_REQUIRE_AVAILABLE(missing.empty(), missing);
    // The last argument is the WebSocket version the client asks for; 13 is the one RFC 6455
    // defines.
    const auto result = testing::runProcess(
        {testing::findProgram("node"),
         (testing::repositoryRoot() / "tools/node/ws_client_peer.js").string(), url(), "13"});
    // The close reply carries no status, which ws reports as 1005.
    EXPECT_EQ(result.output, "protocol chat\necho 0 ok\necho 1 ok\necho 2 ok\nclosed 1005\n");
}

TEST_F(WebSocketOnServerTest, WsClientOfAnotherVersionIsToldToUse13) {
    const std::string missing =
        testing::WebSocketEchoPeer::missing(testing::WebSocketPeerKind::NodeWs);
    TARVO_REQUIRE_AVAILABLE(missing.empty(), missing);
    const auto result = testing::runProcess(
        {testing::findProgram("node"),
         (testing::repositoryRoot() / "tools/node/ws_client_peer.js").string(), url(), "8"});
    // Status 426 is Upgrade Required. No protocol or echo line is expected, so an upgrade that
    // went through would fail here.
    EXPECT_EQ(result.output, "status 426 version 13\n");
}

TEST_F(WebSocketOnServerTest, PythonWebsocketsClientExchangesMessages) {
    const std::string missing =
        testing::WebSocketEchoPeer::missing(testing::WebSocketPeerKind::PythonWebsockets);
    TARVO_REQUIRE_AVAILABLE(missing.empty(), missing);
    // With -c, Python puts "-c" in sys.argv[0], so the URL arrives as the sys.argv[1] the script
    // reads.
    const auto result = testing::runProcess({"/usr/bin/python3", "-c", kPythonClient, url()});
    EXPECT_EQ(result.output, "protocol chat\ntext True\nbinary True\n");
}

}  // namespace
}  // namespace quorvel
