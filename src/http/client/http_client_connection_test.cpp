#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/buffer_pool.h"
#include "http/client/http_connection_pool.h"
#include "http/client/http_exchange.h"
#include "http/client/net_error.h"
#include "http/client/net_http_client.h"
#include "http/client/web_client_request.h"
#include "http/client/web_client_response.h"
#include "http/message/section_of.h"
#include "http/testing/scripted_connector_factory.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/wait.h"

namespace quorvel {
namespace {

struct DoneFlag {
    void onDone() { done = true; }
    std::atomic<bool> done{false};
};

struct Played {
    int result = -1;
    std::string body;
    std::string sent;
};

// Plays one POST against scripted server bytes.
class ScriptedExchangeTest : public ::testing::Test {
protected:
    Played play(const std::vector<std::string>& pieces, bool closeWithLastPiece) {
        auto connectors = std::make_shared<testing::ScriptedConnectorFactory>(
            thread_.reactor(), std::vector<std::vector<std::string>>{pieces}, closeWithLastPiece);
        DoneFlag flag;
        std::shared_ptr<NetHttpClient> client;
        std::shared_ptr<HttpExchange> exchange;
        thread_.runSync([&] {
            client = std::make_shared<NetHttpClient>(thread_.reactor(), buffers_, connectors);
            auto request = client->createRequest(sectionOf("POST"), sectionOf("http"),
                                                 sectionOf("cam"), sectionOf("/x"));
            exchange = std::make_shared<HttpExchange>(thread_.reactor(), request);
            exchange->start(makeDelegate<&DoneFlag::onDone>(&flag), "body");
        });
        EXPECT_TRUE(testing::waitUntil([&] { return flag.done.load(); }));
        Played played;
        thread_.runSync([&] {
            played.result = exchange->result();
            played.body = exchange->bodyText();
            if (!connectors->sockets.empty()) {
                played.sent = connectors->sockets[0]->written();
            }
            exchange.reset();
            client.reset();
        });
        return played;
    }

    testing::ReactorThread thread_;
    std::shared_ptr<BufferPool> buffers_ = std::make_shared<BufferPool>(1024);
};

TEST_F(ScriptedExchangeTest, BytesArrivingWithTheCloseBelongToTheBody) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        int result;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"until close", {"HTTP/1.1 200 OK\r\n\r\nall of", " it"}, 0, "all of it"},
        {"length met at close",
         {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", "lo"},
         0,
         "hello"},
        {"whole answer with close", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, 0, "ok"},
        {"last chunk at close",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n", "0\r\n\r\n"},
         0,
         "ok"},
        {"short at close",
         {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhel", "lo"},
         neterror::ConnectionLost,
         ""},
        {"head at close", {"HTTP/1.1 204 No Content\r\n\r\n"}, 0, ""},
    };
    for (const auto& c : cases) {
        const Played played = play(c.pieces, true);
        EXPECT_EQ(played.result, c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(played.body, c.body) << c.name;
        }
    }
}

TEST_F(ScriptedExchangeTest, HeadIsSentWithItsBodyInOneGo) {
    const Played played = play({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, false);
    EXPECT_EQ(played.result, 0);
    EXPECT_EQ(played.sent, "POST /x HTTP/1.1\r\nHost: cam\r\nContent-Length: 4\r\n\r\nbody");
}

TEST_F(ScriptedExchangeTest, HeadEndedByBareLineFeedsIsAccepted) {
    const Played played = play({"HTTP/1.1 200 OK\nContent-Length: 3\n\nabc"}, false);
    EXPECT_EQ(played.result, 0);
    EXPECT_EQ(played.body, "abc");
}

// Takes the socket out of the response it is handed.
struct SocketTaker {
    void onResponse(const std::shared_ptr<WebClientResponse>& response) {
        first = response->takeSocket();
        second = response->takeSocket();
        taken = true;
    }
    std::shared_ptr<AsyncSocket> first;
    std::shared_ptr<AsyncSocket> second;
    std::atomic<bool> taken{false};
};

TEST_F(ScriptedExchangeTest, TakeSocketHandsTheSocketOverOnce) {
    auto connectors = std::make_shared<testing::ScriptedConnectorFactory>(
        thread_.reactor(), std::vector<std::vector<std::string>>{
                               {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"}});
    SocketTaker taker;
    std::shared_ptr<NetHttpClient> client;
    std::shared_ptr<WebClientRequest> request;
    thread_.runSync([&] {
        client = std::make_shared<NetHttpClient>(thread_.reactor(), buffers_, connectors);
        request = client->createRequest(sectionOf("GET"), sectionOf("ws"), sectionOf("cam"),
                                        sectionOf("/ws"));
        request->setResponseHandler(makeDelegate<&SocketTaker::onResponse>(&taker));
        request->send(nullptr, 0);
    });
    ASSERT_TRUE(testing::waitUntil([&] { return taker.taken.load(); }));
    thread_.runSync([&] {
        EXPECT_EQ(taker.first, connectors->sockets.at(0));
        EXPECT_EQ(taker.second, nullptr);
        EXPECT_EQ(client->pool()->freeCount(), 0u);
        taker.first.reset();
        request.reset();
        client.reset();
    });
}

}  // namespace
}  // namespace quorvel
