#include "httpserver/server/http_server_connection.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "foundation/base/pseudo_random_source.h"
#include "foundation/base/system_time_provider.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/net/testing/scripted_socket.h"
#include "foundation/reactor/asio_reactor.h"
#include "http/message/web_response.h"
#include "httpserver/server/web_request_handler.h"

namespace quorvel {
namespace {

class HelloHandler : public WebRequestHandler {
public:
    bool handleRequest(const std::shared_ptr<WebRequest>& request) override {
        request->createResponse(httpstatus::Ok, StringSection())->send("hello", 5);
        return true;
    }
};

// One connection over a scripted socket, the reactor run by the test, so that
// sends can be held while the client's next bytes arrive.
class HttpServerConnectionTest : public ::testing::Test {
protected:
    HttpServerConnectionTest() {
        connection = std::make_shared<HttpServerConnection>(
            socket, reactor, std::make_shared<PseudoRandomSource>(), SocketAddress(), "http",
            std::make_shared<BufferPool>(1024), handler,
            makeDelegate<&HttpServerConnectionTest::onClosed>(this));
        connection->start();
    }
    ~HttpServerConnectionTest() override {
        connection.reset();
        runReady();
    }

    void onClosed(HttpServerConnection*) { closed = true; }
    // Runs what is ready, a bounded number of rounds.
    void runReady() {
        for (int round = 0; round < 100; ++round) {
            reactor->ioContext().restart();
            if (reactor->ioContext().poll() == 0) {
                return;
            }
        }
    }

    std::shared_ptr<AsioReactor> reactor =
        std::make_shared<AsioReactor>(std::make_shared<SystemTimeProvider>());
    std::shared_ptr<testing::ScriptedSocket> socket =
        std::make_shared<testing::ScriptedSocket>(reactor);
    std::shared_ptr<HelloHandler> handler = std::make_shared<HelloHandler>();
    std::shared_ptr<HttpServerConnection> connection;
    bool closed = false;
};

// A head refused after an answer, while the connection was already reading
// ahead: what the client sends while the refusal goes out is not read as
// another head, and the refusal goes out once.
TEST_F(HttpServerConnectionTest, BytesThatFollowARefusedHeadAreIgnored) {
    socket->holdSends(true);
    socket->feedPiece("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\nHost: a\n\n");
    runReady();
    // The answer to /a goes out; the refusal of /b is then held.
    socket->releaseSend();
    runReady();
    ASSERT_TRUE(socket->sendPending());
    ASSERT_TRUE(socket->receivePending());
    socket->feedPiece("GET /c HTTP/1.1\r\n\r\n");
    runReady();
    socket->holdSends(false);
    socket->releaseSend();
    runReady();
    const std::string written = socket->takeWritten();
    EXPECT_EQ(written.find("HTTP/1.1 200 OK"), 0u) << written;
    const size_t refusal = written.find("HTTP/1.1 400 Bad Request");
    ASSERT_NE(refusal, std::string::npos) << written;
    EXPECT_EQ(written.find("HTTP/1.1 ", refusal + 1), std::string::npos) << written;
    EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace quorvel
