/*
 * Exercises the HTTP client connection against scripted sockets, so the exact bytes, the way they
 * are split into receives and the moment of a close are chosen by each test. One fixture sends a
 * request through the whole client and collects the outcome; the other builds a connection by hand
 * on a socket that holds its sends, to reach send deadlines and unfinished uploads. Client objects
 * are created, used and dropped on a reactor thread through runSync, while the test thread polls
 * atomics that the callbacks set. A test therefore starts the work, waits for its flag, and then
 * checks what was recorded.
 */
#include "http/client/http_client_connection.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/buffer_pool.h"
#include "foundation/net/testing/scripted_socket.h"
#include "http/client/http_connection_pool.h"
#include "http/client/http_exchange.h"
#include "http/client/net_error.h"
#include "http/client/net_http_client.h"
#include "http/client/net_http_client_request.h"
#include "http/client/web_client_request.h"
#include "http/client/web_client_response.h"
#include "http/message/message_headers.h"
#include "http/message/section_of.h"
#include "http/testing/scripted_connector_factory.h"
#include "tests/support/log_capture.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/wait.h"

namespace quorvel {
namespace {

// Completion flag set by a delegate on the reactor thread and polled from the test thread, hence
// atomic.
struct DoneFlag {
    void onDone() { done = true; }
    std::atomic<bool> done{false};
};

// What one exchange left behind, copied out so that it can be checked after the client is gone. A
// status of 0 means that the exchange ended without a response.
struct Played {
    int result = -1;
    int status = 0;
    std::string body;
    std::string sent;
};

// Plays one POST against scripted server bytes.
class ScriptedExchangeTest : public ::testing::Test {
protected:
    // Runs one exchange to its end and returns its outcome. Each entry of `pieces` is a separate
    // portion of server bytes, so a test decides where a head or body is cut; with
    // `closeWithLastPiece` the server's close comes together with the last one.
    Played play(const std::vector<std::string>& pieces, bool closeWithLastPiece) {
        auto connectors = std::make_shared<testing::ScriptedConnectorFactory>(
            thread_.reactor(), std::vector<std::vector<std::string>>{pieces}, closeWithLastPiece);
        DoneFlag flag;
        std::shared_ptr<NetHttpClient> client;
        std::shared_ptr<HttpExchange> exchange;
        // Capturing the locals by reference is sound because runSync returns only after the lambda
        // has run.
        thread_.runSync([&] {
            client = std::make_shared<NetHttpClient>(thread_.reactor(), buffers_, connectors);
            auto request = client->createRequest(sectionOf("POST"), sectionOf("http"),
                                                 sectionOf("cam"), sectionOf("/x"));
            exchange = std::make_shared<HttpExchange>(thread_.reactor(), request);
            exchange->start(makeDelegate<&DoneFlag::onDone>(&flag), "body");
        });
        // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
        // After a timeout the code below still runs and reports whatever state the exchange is in.
        EXPECT_TRUE(testing::waitUntil([&] { return flag.done.load(); }));
        Played played;
        thread_.runSync([&] {
            played.result = exchange->result();
            if (exchange->response()) {
                played.status = exchange->response()->headers().status();
            }
            played.body = exchange->bodyText();
            if (!connectors->sockets.empty()) {
                played.sent = connectors->sockets[0]->written();
            }
            // Dropped on the reactor thread and before `flag` leaves scope, since the exchange was
            // given a delegate pointing at it.
            exchange.reset();
            client.reset();
        });
        return played;
    }

    // Declared first and so destroyed last: the reactor thread outlives the buffer pool.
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
    // A Content-Length of 5 is met by "hel" plus "lo", so the close does no harm; with a length of
    // 9 the same 5 bytes fall short and the exchange fails with ConnectionLost. Chunked framing
    // overrides a Content-Length of 9 and yields the 2 bytes of "ok". A transfer coding other than
    // chunked leaves the Content-Length in force, and the body is passed on undecoded.
    const std::vector<Case> cases = {
        {"until close", {"HTTP/1.1 200 OK\r\n\r\nall of", " it"}, 0, "all of it"},
        {"length met at close",
         {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", "lo"},
         0,
         "hello"},
        {"whole answer with close", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, 0, "ok"},
        {"chunked framing over a length",
         {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n",
          "0\r\n\r\n"},
         0,
         "ok"},
        {"length beside another coding",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nok"},
         0,
         "ok"},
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
        // What a failed exchange leaves as body text is not part of the expectation, so the empty
        // body in the failing case is a placeholder.
        if (c.result == 0) {
            EXPECT_EQ(played.body, c.body) << c.name;
        }
    }
}

TEST_F(ScriptedExchangeTest, HeadIsSentWithItsBodyInOneGo) {
    // The server keeps the connection open here, so the end of the exchange has to come from the
    // Content-Length of 0.
    const Played played = play({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, false);
    EXPECT_EQ(played.result, 0);
    // The length of 4 counts the "body" text that play() passes to the exchange.
    EXPECT_EQ(played.sent, "POST /x HTTP/1.1\r\nHost: cam\r\nContent-Length: 4\r\n\r\nbody");
}

TEST_F(ScriptedExchangeTest, HeadEndedByBareLineFeedsIsAccepted) {
    const Played played = play({"HTTP/1.1 200 OK\nContent-Length: 3\n\nabc"}, false);
    EXPECT_EQ(played.result, 0);
    EXPECT_EQ(played.body, "abc");
}

TEST_F(ScriptedExchangeTest, ChunkedFramingFaultsFailTheExchange) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        std::string body;
    };
    // In the first case a complete 3-byte chunk is followed by an empty line where the next size
    // belongs. In the second the size is 2^64 - 1, the largest 64-bit value, so adding even the 2
    // bytes of the chunk's closing CRLF to it would wrap round to 1.
    const std::vector<Case> cases = {
        {"empty size line", "3\r\nabc\r\n\r\n"},
        {"size near 2^64", "FFFFFFFFFFFFFFFF\r\nxy"},
    };
    for (const auto& c : cases) {
        // Unsplit, the chunk bytes come right behind the head and are read along with it; split,
        // they arrive as a piece of their own. The fault must be found on both ways into the
        // parser.
        for (const bool split : {false, true}) {
            const std::vector<std::string> pieces =
                split ? std::vector<std::string>{head, c.body} : std::vector{head + c.body};
            // Without a close from the server, BadFormat can only come from the framing itself.
            const Played played = play(pieces, false);
            EXPECT_EQ(played.result, static_cast<int>(neterror::BadFormat))
                << c.name << (split ? " after the head" : " with the head");
        }
    }
}

// Interim heads, any number up to the bound.
std::string interimHeads(uint64_t count) {
    std::string heads;
    for (uint64_t i = 0; i < count; ++i) {
        // Each head is 27 bytes, so even 17 of them plus the 40-byte final answer make 499 bytes,
        // far below kHeadBufferBytes. The count is what trips the limit, not the buffer size.
        heads += "HTTP/1.1 102 Processing\r\n\r\n";
    }
    return heads;
}

// Covers interim heads that share a receive with the final answer, come in receives of their own,
// or are cut in the middle of a line. In each successful case the caller sees only the final
// status and body.
TEST_F(ScriptedExchangeTest, InterimResponsesAreReadPastToTheFinalOne) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        int result;
        int status;
        std::string body;
    };
    // Taken from the class so that the two boundary cases follow the limit: at 16, sixteen interim
    // heads pass and the seventeenth fails the exchange, although a valid 200 stands behind it.
    // Status 101 is the exception among the 1xx codes: it ends the exchange instead of being read
    // past.
    const uint64_t bound = HttpClientConnection::kMaxInterimResponses;
    const std::vector<Case> cases = {
        {"100 Continue with the answer",
         {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
         0,
         200,
         "ok"},
        {"several kinds over several receives",
         {"HTTP/1.1 100 Continue\r\n\r\n",
          "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n",
          "HTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\nnew"},
         0,
         201,
         "new"},
        {"interim head split between receives",
         {"HTTP/1.1 100 Con", "tinue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"},
         0,
         200,
         "x"},
        {"bare line feeds",
         {"HTTP/1.1 100 Continue\n\nHTTP/1.1 200 OK\nContent-Length: 1\n\ny"},
         0,
         200,
         "y"},
        {"chunked answer behind it",
         {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: "
          "chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"},
         0,
         200,
         "hi"},
        {"as many as allowed",
         {interimHeads(bound) + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
         0,
         200,
         "ok"},
        {"one more than allowed",
         {interimHeads(bound + 1) + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
         neterror::BadFormat,
         0,
         ""},
        {"101 is the final answer", {"HTTP/1.1 101 Switching Protocols\r\n\r\n"}, 0, 101, ""},
    };
    for (const auto& c : cases) {
        const Played played = play(c.pieces, false);
        EXPECT_EQ(played.result, c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(played.status, c.status) << c.name;
            EXPECT_EQ(played.body, c.body) << c.name;
        }
    }
}

// Takes the socket out of the response it is handed.
struct SocketTaker {
    // Asks twice on purpose: the first call moves the socket out, so the second must come back
    // empty. `taken` is set last, so whoever sees it true finds both pointers already stored.
    void onResponse(const std::shared_ptr<WebClientResponse>& response) {
        first = response->takeSocket();
        second = response->takeSocket();
        taken = true;
    }
    std::shared_ptr<AsyncSocket> first;
    std::shared_ptr<AsyncSocket> second;
    std::atomic<bool> taken{false};
};

// A 101 answer has no body, and after it the socket belongs to whoever takes it from the response.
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
        // A connection whose socket was taken cannot carry another request, so the pool must not
        // hold it as free.
        EXPECT_EQ(client->pool()->freeCount(), 0u);
        taker.first.reset();
        request.reset();
        client.reset();
    });
}

// Hands its connection one scripted socket.
class OneSocketConnector : public HttpConnector {
public:
    OneSocketConnector(std::shared_ptr<Reactor> reactor, std::shared_ptr<AsyncSocket> socket)
        : reactor_(std::move(reactor)), socket_(std::move(socket)) {}

    // Posts the outcome instead of calling the handler directly, because the connection promises
    // its own caller that the connect handler never runs inside connect(). Protocol and
    // destination are ignored; every call yields the same socket.
    void connect(const AsyncHandle& handle, const std::string&, const std::string&,
                 const ConnectHandler& handler) override {
        // The stub tells whether the caller's handle still accepts calls when the posted task
        // runs; if not, the handler is skipped. The task copies the handler and the socket, so it
        // does not touch this object.
        const AsyncStub stub = handle.getStub();
        reactor_->post(handle_, [stub, handler, socket = socket_] {
            if (stub.canCall()) {
                handler(neterror::NoError, socket);
            }
        });
    }
    // With no proxy, the request head needs no rewriting for one.
    bool isViaProxy() override { return false; }
    std::shared_ptr<WebClientAuthenticator> proxyAuthenticator() override { return nullptr; }
    std::string proxyUrl() override { return {}; }

private:
    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<AsyncSocket> socket_;
    AsyncHandle handle_;
};

// One request straight through a connection to a scripted socket that holds every
// send, as a peer that stops reading does.
class DirectExchangeTest : public ::testing::Test {
protected:
    // Short, so that a test waiting for a stalled send to expire finishes quickly.
    static constexpr Duration kDeadline = Duration::milliseconds(50);

    // Builds the socket, the request and the connection, then connects; the request itself is
    // started later, from onConnected. Sends are held and all handlers are set before connect(),
    // so no event can come ahead of them.
    void start(bool streamed, const Duration& sendTimeout = kDeadline) {
        streamed_ = streamed;
        thread_.runSync([&] {
            socket_ = std::make_shared<testing::ScriptedSocket>(thread_.reactor());
            socket_->holdSends(true);
            // Serves only to create the request. The connection under test is made by hand below
            // and does not come from this client's pool, which is why the connector here has no
            // scripts.
            client_ = std::make_shared<NetHttpClient>(
                thread_.reactor(), buffers_,
                std::make_shared<testing::ScriptedConnectorFactory>(
                    thread_.reactor(), std::vector<std::vector<std::string>>{}));
            // createRequest hands back the general request type, while startRequest needs the
            // concrete one.
            request_ = std::dynamic_pointer_cast<NetHttpClientRequest>(client_->createRequest(
                sectionOf("POST"), sectionOf("http"), sectionOf("cam"), sectionOf("/upload")));
            request_->setErrorHandler(makeDelegate<&DirectExchangeTest::onError>(this));
            connection_ = std::make_shared<HttpClientConnection>(
                thread_.reactor(), buffers_,
                std::make_shared<OneSocketConnector>(thread_.reactor(), socket_), "http", "cam");
            connection_->setSendTimeout(sendTimeout);
            connection_->setReleaseHandler(makeDelegate<&DirectExchangeTest::onRelease>(this));
            connection_->connect(makeDelegate<&DirectExchangeTest::onConnected>(this));
        });
    }

    // Starts the exchange in one of two shapes. Plain: the 7 bytes of "payload" go with the head,
    // and that single send stays held. Streamed: no body is given and `chunked` is set, so the
    // body comes through the connection's sink.
    void onConnected(bool) {
        if (!streamed_) {
            connection_->startRequest(request_, reinterpret_cast<const uint8_t*>(kBody), 7, false,
                                      Duration(), Duration());
            return;
        }
        connection_->startRequest(request_, nullptr, 0, true, Duration(), Duration());
        // The head goes out; the first body piece is the send that stalls.
        socket_->releaseSend();
        // The callback is in place before the pipeline is connected, so a ready signal raised
        // while connecting is not lost.
        writer_->setReadyCallback(makeDelegate<&DirectExchangeTest::onWritable>(this));
        connectPipeline<BufferChainPtr>(writer_, connection_->bodySink(), thread_.reactor());
    }
    // May be called repeatedly but sends a single piece. `pieceSent_` takes the result of trySend,
    // so a refused piece is tried again at the next ready signal.
    void onWritable() {
        if (writer_->canSend() && !pieceSent_ && !holdBody_) {
            BufferChain chain = buffers_->allocate(7);
            writeToChain(chain, 0, kBody, 7);
            pieceSent_ = writer_->trySend(BufferChainPtr(chain));
        }
    }
    void onError(unsigned code) { error_ = static_cast<int>(code); }
    void onRelease(HttpClientConnection*, bool close) {
        released_ = true;
        closed_ = close;
    }

    // Also called by hand between the cases of a loop; the later call by gtest then finds null
    // pointers, and resetting those does nothing.
    void TearDown() override {
        thread_.runSync([&] {
            connection_.reset();
            request_.reset();
            client_.reset();
            socket_.reset();
        });
    }

    static constexpr const char* kBody = "payload";
    testing::ReactorThread thread_;
    std::shared_ptr<BufferPool> buffers_ = std::make_shared<BufferPool>(1024);
    std::shared_ptr<testing::ScriptedSocket> socket_;
    std::shared_ptr<NetHttpClient> client_;
    std::shared_ptr<NetHttpClientRequest> request_;
    std::shared_ptr<HttpClientConnection> connection_;
    std::shared_ptr<DataSourceImpl<BufferChainPtr>> writer_ =
        std::make_shared<DataSourceImpl<BufferChainPtr>>();
    bool streamed_ = false;
    bool pieceSent_ = false;
    // Keeps the upload open by withholding the body piece. Set it before start(), because
    // onWritable reads it once the exchange is running.
    bool holdBody_ = false;
    // -1 stands for no error reported, which is why onError stores the unsigned code as an int.
    std::atomic<int> error_{-1};
    std::atomic<bool> released_{false};
    std::atomic<bool> closed_{false};
};

TEST_F(DirectExchangeTest, SendThatNeverCompletesTimesOutAndClosesTheConnection) {
    struct Case {
        const char* name;
        bool streamed;
        const char* log;
    };
    // The plain request stalls in its first send, which carries head and body together, so the
    // state is still Head. In the streamed case the head was let through, so the deadline hits in
    // BodyPiece. The error code is the same for both; the log text tells them apart.
    const std::vector<Case> cases = {
        {"head with its body", false, "Send in Head not completed"},
        {"streamed body piece", true, "Send in BodyPiece not completed"},
    };
    for (const auto& c : cases) {
        testing::LogCapture capture("httpclient");
        start(c.streamed);
        // Waits for both signals, since the error goes to the request and the release to the
        // pool's handler, as separate calls.
        ASSERT_TRUE(testing::waitUntil([&] { return error_.load() != -1 && released_.load(); }))
            << c.name;
        EXPECT_EQ(error_.load(), static_cast<int>(neterror::ResponseTimeout)) << c.name;
        EXPECT_TRUE(closed_.load()) << c.name;
        const std::vector<std::string> lines = capture.texts();
        EXPECT_TRUE(std::any_of(
            lines.begin(), lines.end(),
            [&](const std::string& line) { return line.find(c.log) != std::string::npos; }))
            << c.name << ::testing::PrintToString(lines);
        thread_.runSync([&] {
            // The stalled send is still outstanding on the socket when the deadline passes, so the
            // connection has to cancel it.
            EXPECT_GT(socket_->cancelCount(), 0) << c.name;
            // Nothing of the stalled send reached the peer.
            EXPECT_EQ(socket_->written().find(kBody), std::string::npos) << c.name;
        });
        // Both cases share one fixture object, so everything a case leaves behind is put back by
        // hand. The writer is replaced because the old one was connected to the sink of an
        // exchange that is over.
        TearDown();
        error_ = -1;
        released_ = false;
        closed_ = false;
        pieceSent_ = false;
        writer_ = std::make_shared<DataSourceImpl<BufferChainPtr>>();
    }
}

TEST_F(DirectExchangeTest, AnswerBeforeTheUploadEndsClosesTheConnection) {
    holdBody_ = true;
    // Uses the regular send timeout in place of the 50 ms one, so that a send deadline does not
    // end the exchange before the answer arrives.
    start(true, HttpClientConnection::kSendTimeout);
    ASSERT_TRUE(testing::waitUntil([&] {
        bool streaming = false;
        // Something written and no send pending means that the head is out and the connection is
        // waiting for body data. Feeding the answer earlier would test a different state.
        thread_.runSync(
            [&] { streaming = !socket_->sendPending() && !socket_->written().empty(); });
        return streaming;
    }));
    // The server answers while the body is still to come: the connection sits
    // inside that body and cannot carry another request.
    thread_.runSync([&] { socket_->feed("HTTP/1.1 204 No Content\r\n\r\n"); });
    ASSERT_TRUE(testing::waitUntil([&] { return released_.load(); }));
    EXPECT_TRUE(closed_.load());
    // The exchange itself succeeded: the early answer costs the connection its reuse but is not
    // reported to the request as an error.
    EXPECT_EQ(error_.load(), -1);
}

}  // namespace
}  // namespace quorvel
