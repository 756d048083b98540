/*
 * Runs the HTTP client against scripted servers over real connections and checks both ends: the
 * caller's result, status and body, and the server's count of connections and raw requests. Simple
 * cases go through the harness's fetch, which returns an outcome. Tests that depend on timing
 * build the request themselves inside thread.runSync, because client objects are used on the
 * reactor thread. Their handlers leave results in members that the test thread then polls with
 * waitUntil, either as atomics or by reading them through another runSync. Requests and responses
 * held by a test are released on the reactor thread too.
 */
#include "http/client/net_http_client.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/base/bad_format_error.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/diag/json_builder.h"
#include "foundation/log/logger.h"
#include "foundation/net/asio_socket_factory.h"
#include "http/auth/basic_client_auth_scheme.h"
#include "http/auth/credentials.h"
#include "http/auth/scheme_client_authenticator.h"
#include "http/client/http_connection_pool.h"
#include "http/client/http_exchange.h"
#include "http/client/net_error.h"
#include "http/client/web_client_request.h"
#include "http/client/web_client_response.h"
#include "http/cookies/memory_cookie_store.h"
#include "http/message/message_headers.h"
#include "http/message/section_of.h"
#include "http/message/web_encoding_parser.h"
#include "http/testing/client_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/wait.h"

namespace quorvel {
namespace {

using testing::ScriptedHttpServer;
using Reply = ScriptedHttpServer::Reply;
using ServerRequest = ScriptedHttpServer::Request;

// Follows the linked buffers from the first one and appends the size bytes of each, so a body
// spread over several buffers comes out in order. A null chain gives an empty string.
std::string chainText(const BufferChainPtr& chain) {
    std::string text;
    for (BufferHeader* part = chain ? chain.get()->first() : nullptr; part != nullptr;
         part = part->next) {
        text.append(reinterpret_cast<const char*>(part->data()), part->size);
    }
    return text;
}

// Protected inheritance lets the test bodies, which gtest compiles as subclasses, reach the
// harness's client, thread, connectors and connection counts. gtest builds a new fixture for each
// test, so settings made on the client in one test do not carry over to the next.
class NetHttpClientTest : public ::testing::Test, protected testing::ClientHarness {};

ScriptedHttpServer::Script always(const std::string& response, bool close = false) {
    // Both values are captured by copy, because the script is called long after the arguments,
    // often temporaries, are gone.
    return [response, close](const ServerRequest&, int) {
        Reply reply;
        reply.pieces = {response};
        reply.close = close;
        return reply;
    };
}

// Each row sends two requests one after the other. The server's connection count then tells
// whether the first connection was used again: 1 means it was kept, 2 means the client opened
// another.
TEST_F(NetHttpClientTest, KeepAliveFollowsConnectionTokensAndVersion) {
    struct Case {
        const char* name;
        std::string response;
        int connectionsForTwoRequests;
    };
    // The rows fix several rules: close wins over keep-alive whether it stands in the same field
    // or a later one, and tokens match in either case. An HTTP/1.0 answer needs keep-alive spelled
    // out. Without a Connection field a 404 gives up the connection while a 401 keeps it, so that
    // credentials can follow on it.
    const std::vector<Case> cases = {
        {"1.1 default", ScriptedHttpServer::response("200 OK", "hi"), 1},
        {"1.1 close among tokens",
         ScriptedHttpServer::response("200 OK", "hi", "Connection: keep-alive, Close\r\n"), 2},
        {"1.1 close", ScriptedHttpServer::response("200 OK", "hi", "Connection: close\r\n"), 2},
        {"1.1 close in a later field",
         ScriptedHttpServer::response("200 OK", "hi",
                                      "Connection: keep-alive\r\nConnection: close\r\n"),
         2},
        {"1.0 default closes", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi", 2},
        {"1.0 keep-alive",
         "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: Keep-Alive\r\n\r\nhi", 1},
        {"404 closes", ScriptedHttpServer::response("404 Not Found", "hi"), 2},
        {"404 kept by field",
         ScriptedHttpServer::response("404 Not Found", "hi", "Connection: keep-alive\r\n"), 1},
        {"401 kept", ScriptedHttpServer::response("401 Unauthorized", "hi"), 1},
    };
    for (const auto& c : cases) {
        // A server for each row, so its connection count covers just these two requests.
        ScriptedHttpServer server(always(c.response));
        for (int i = 0; i < 2; ++i) {
            const testing::Outcome outcome = fetch(server.authority(), "/k");
            EXPECT_EQ(outcome.result, 0) << c.name;
            EXPECT_EQ(outcome.body, "hi") << c.name;
            // The release of the first exchange is posted; let it land.
            testing::waitUntil(
                [&] { return freeConnections() > 0 || c.connectionsForTwoRequests == 2; });
        }
        // Checked after both requests, since one fetch alone would count 1 in each row.
        EXPECT_EQ(server.connections(), c.connectionsForTwoRequests) << c.name;
    }
}

// The head has already arrived when the body breaks off, so the status is 200 and the failure
// shows only in the result. In the first row 10 bytes are announced and 5 come before the close.
TEST_F(NetHttpClientTest, CutBodiesFailInsteadOfCompleting) {
    struct Case {
        const char* name;
        std::string wire;
    };
    const std::vector<Case> cases = {
        {"short of Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"},
        {"chunked without last chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
        {"chunk cut inside its data",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nhello"},
    };
    for (const auto& c : cases) {
        // Closing after the text makes the missing bytes a lost connection; left open, the client
        // would go on waiting for them.
        ScriptedHttpServer server(always(c.wire, true));
        const testing::Outcome outcome = fetch(server.authority(), "/cut");
        EXPECT_EQ(outcome.result, static_cast<int>(neterror::ConnectionLost)) << c.name;
        EXPECT_EQ(outcome.status, 200) << c.name;
    }
}

TEST_F(NetHttpClientTest, BodyUntilCloseCompletesWithEverythingBeforeTheEnd) {
    // With neither a length nor chunked coding, the close itself marks the end of the body. The
    // same close that fails the cut bodies above therefore gives result 0 here.
    ScriptedHttpServer server(always("HTTP/1.1 200 OK\r\n\r\nall of it", true));
    const testing::Outcome outcome = fetch(server.authority(), "/eof");
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.body, "all of it");
}

TEST_F(NetHttpClientTest, BytesBeyondContentLengthAreDroppedAndTheConnectionIsNotReused) {
    // The length covers "hello", and the five bytes of "EXTRA" are left over. On a reused
    // connection they would be taken for the start of the next answer.
    ScriptedHttpServer server(always("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA"));
    EXPECT_EQ(fetch(server.authority(), "/a").body, "hello");
    EXPECT_EQ(fetch(server.authority(), "/b").body, "hello");
    // Two fetches on two connections: the surplus bytes went away with the first one.
    EXPECT_EQ(server.connections(), 2);
}

TEST_F(NetHttpClientTest, ChunkExtensionsAndTrailersAreSkippedAndTheConnectionKept) {
    // Chunk "4;ext=1" yields "wiki" and "5 ; x" yields "pedia", so an extension is ignored even
    // with a space before the semicolon. The trailer field after the zero chunk has to be read up
    // to its empty line, or it would stand in front of the next answer's head.
    ScriptedHttpServer server(always(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1\r\nwiki\r\n5 ; x\r\npedia\r\n"
        "0\r\nExpires: never\r\n\r\n"));
    EXPECT_EQ(fetch(server.authority(), "/a").body, "wikipedia");
    // The connection returns to the pool after fetch has come back. Without this wait the second
    // request could find the pool empty and open another connection, and the count below would be
    // 2.
    testing::waitUntil([&] { return freeConnections() == 1; });
    EXPECT_EQ(fetch(server.authority(), "/b").body, "wikipedia");
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(NetHttpClientTest, MalformedResponsesFailWithBadFormat) {
    struct Case {
        const char* name;
        std::string wire;
    };
    // Each row breaks a different stage: the chunk size, the line end due after the two data bytes
    // "ab", the head as a whole and its first line. The long head has no end, so it can only fail
    // because the client stops collecting at some length under 5000-odd bytes.
    const std::vector<Case> cases = {
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
        {"bad chunk end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY"},
        {"head too long", "HTTP/1.1 200 OK\r\nX: " + std::string(5000, 'a')},
        {"not a status line", "SSH-2.0-OpenSSH\r\n\r\n"},
    };
    for (const auto& c : cases) {
        // Capturing the row by reference works because the server is destroyed at the end of the
        // same iteration.
        ScriptedHttpServer server([&](const ServerRequest&, int) {
            Reply reply;
            reply.pieces = {c.wire};
            reply.hold = false;
            return reply;
        });
        testing::Outcome outcome = fetch(server.authority(), "/bad", [](WebClientRequest& request) {
            // Short limits keep a row from hanging: if the client took the text for an unfinished
            // answer, the fetch would end with a timeout and the check on BadFormat would fail.
            request.setResponseTimeout(Duration::milliseconds(300));
            request.setBodyTimeout(Duration::milliseconds(300));
        });
        EXPECT_EQ(outcome.result, static_cast<int>(neterror::BadFormat)) << c.name;
    }
}

TEST_F(NetHttpClientTest, SilentServerTimesOut) {
    ScriptedHttpServer server([](const ServerRequest&, int) {
        Reply reply;
        // The request is taken but neither answered nor closed, so the client's own timer is the
        // only thing that can end the fetch. A close would give ConnectionLost instead.
        reply.hold = true;
        return reply;
    });
    const testing::Outcome outcome = fetch(
        server.authority(), "/silent",
        [](WebClientRequest& request) { request.setResponseTimeout(Duration::milliseconds(200)); });
    EXPECT_EQ(outcome.result, static_cast<int>(neterror::ResponseTimeout));
}

TEST_F(NetHttpClientTest, SlowHeadInPiecesIsAssembled) {
    ScriptedHttpServer server([](const ServerRequest&, int) {
        Reply reply;
        // The first cut falls inside a field name and the second between the two line ends that
        // finish the head. The last piece holds the rest of that marker together with the body, so
        // the parser must keep its place between reads.
        reply.pieces = {"HTTP/1.1 200 OK\r\nCont", "ent-Length: 3\r\n", "\r\nabc"};
        // The pause lets the pieces arrive as separate reads instead of being joined on the way.
        reply.pause = std::chrono::milliseconds(30);
        return reply;
    });
    const testing::Outcome outcome = fetch(server.authority(), "/slow");
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.body, "abc");
}

TEST_F(NetHttpClientTest, HeadAndNoContentAnswersFinishAtOnce) {
    ScriptedHttpServer server([](const ServerRequest& request, int) {
        Reply reply;
        // Searching backwards from position 0 can only match at the very start, which makes this a
        // prefix test on the method.
        if (request.head.rfind("HEAD", 0) == 0) {
            // A HEAD answer may announce a length, but no body follows. A client that trusted the
            // field would wait for 100 bytes that never come.
            reply.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"};
        } else {
            // No length is given here either; for a 200 that would mean reading until the close,
            // whereas a 204 ends with its head.
            reply.pieces = {"HTTP/1.1 204 No Content\r\n\r\n"};
        }
        return reply;
    });
    EXPECT_EQ(fetch(server.authority(), "/h", {}, "HEAD").result, 0);
    testing::waitUntil([&] { return freeConnections() == 1; });
    EXPECT_EQ(fetch(server.authority(), "/n").status, 204);
    // Both answers ended cleanly at their heads, so one connection served the two requests.
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(NetHttpClientTest, RelativeRedirectIsResolvedAgainstTheRequestUrl) {
    ScriptedHttpServer server([](const ServerRequest& request, int) {
        Reply reply;
        // The first request gets the redirect and whatever follows gets the final page, so a
        // wrongly resolved URL still lands; the check on the second request line below is what
        // catches it.
        if (request.head.find("GET /dir/start") == 0) {
            reply.pieces = {
                ScriptedHttpServer::response("302 Found", "<a href=next>moved</a>",
                                             "Location: next?x=1\r\nConnection: keep-alive\r\n")};
        } else {
            reply.pieces = {ScriptedHttpServer::response("200 OK", "landed")};
        }
        return reply;
    });
    const testing::Outcome outcome =
        fetch(server.authority(), "/dir/start", [](WebClientRequest& request) {
            request.setFollowRedirects(true);
            // Added to the first request only, to show that the request made for the redirect does
            // not inherit the caller's fields.
            request.headers().addField(sectionOf("X-Extra"), sectionOf("dropped"));
        });
    EXPECT_EQ(outcome.body, "landed");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The relative "next?x=1" replaces the last path segment of "/dir/start", giving
    // "/dir/next?x=1". The request line compared here is exactly 26 characters long.
    EXPECT_EQ(requests[1].head.substr(0, 26), "GET /dir/next?x=1 HTTP/1.1");
    EXPECT_EQ(requests[1].head.find("X-Extra"), std::string::npos);
    // The redirect's body was never read, so its connection could not carry more.
    EXPECT_EQ(requests[1].connection, 1);
}

// A GET may be sent again when its connection is lost without an answer, so it gets through on the
// third connection. A POST may already have taken effect on the server, so the loss is reported
// after one attempt.
TEST_F(NetHttpClientTest, IdempotentRequestsAreRetriedAfterALostConnection) {
    // The first two connections close without an answer.
    auto script = [](const ServerRequest& request, int) {
        Reply reply;
        // Connections are numbered from 0, so 0 and 1 are closed and number 2 is answered.
        if (request.connection < 2) {
            reply.close = true;
        } else {
            reply.pieces = {ScriptedHttpServer::response("200 OK", "third time")};
        }
        return reply;
    };
    {
        ScriptedHttpServer server(script);
        const testing::Outcome outcome = fetch(server.authority(), "/retry");
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.body, "third time");
        EXPECT_EQ(server.connections(), 3);
    }
    {
        // A new server starts numbering again, so the POST meets a closing connection first, as
        // the GET did.
        ScriptedHttpServer server(script);
        const testing::Outcome outcome = fetch(server.authority(), "/post", {}, "POST", "data");
        EXPECT_EQ(outcome.result, static_cast<int>(neterror::ConnectionLost));
        EXPECT_EQ(server.connections(), 1);
    }
}

TEST_F(NetHttpClientTest, RedirectsAreBoundedAndOnlyFollowedForGet) {
    ScriptedHttpServer server([](const ServerRequest& request, int) {
        Reply reply;
        // The offset steps over the space, the slash and the "r" to the digits. For "GET /r7
        // HTTP/1.1" atoi stops at the next space and gives 7, and the answer points to /r8.
        const size_t start = request.head.find(" /r") + 3;
        const int hop = std::atoi(request.head.c_str() + start);
        reply.pieces = {ScriptedHttpServer::response(
            "301 Moved Permanently", "", "Location: /r" + std::to_string(hop + 1) + "\r\n")};
        return reply;
    });
    const auto follow = [](WebClientRequest& request) { request.setFollowRedirects(true); };
    const testing::Outcome get = fetch(server.authority(), "/r0", follow);
    EXPECT_EQ(get.status, 301);
    // The chain starts at /r0 and the client follows ten redirects, up to /r10. That answer,
    // naming /r11, is handed to the caller as it is, so the server has seen 1 + 10 = 11 requests.
    EXPECT_NE(get.head.find("Location: /r11"), std::string::npos);
    EXPECT_EQ(server.requests().size(), 11u);

    // The same option on a POST changes nothing: the 301 comes back at once and adds a single
    // request to the 11 already counted.
    const testing::Outcome post = fetch(server.authority(), "/r0", follow, "POST", "x");
    EXPECT_EQ(post.status, 301);
    EXPECT_EQ(server.requests().size(), 12u);
}

TEST_F(NetHttpClientTest, GetIsTriedFiveTimesAtMost) {
    ScriptedHttpServer server([](const ServerRequest&, int) {
        Reply reply;
        reply.close = true;
        return reply;
    });
    const testing::Outcome outcome = fetch(server.authority(), "/never");
    EXPECT_EQ(outcome.result, static_cast<int>(neterror::ConnectionLost));
    // One first attempt and four repeats. The server closes each connection without answering, so
    // connections and attempts are the same number.
    EXPECT_EQ(server.connections(), 5);
}

// Counts handler calls of one request.
struct HandlerCounter {
    void onResponse(const std::shared_ptr<WebClientResponse>&) { ++calls; }
    void onError(unsigned) { ++calls; }
    // Atomic because the handlers count on the reactor thread while the test thread polls.
    std::atomic<int> calls{0};
};

TEST_F(NetHttpClientTest, CancelledRequestCallsNoHandler) {
    ScriptedHttpServer server([](const ServerRequest&, int) {
        Reply reply;
        // The answer comes only after the test has cancelled.
        reply.pieces = {"", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"};
        // The pause falls between the empty first piece and the real answer, which leaves 300 ms
        // in which to cancel.
        reply.pause = std::chrono::milliseconds(300);
        return reply;
    });
    HandlerCounter counter;
    std::shared_ptr<WebClientRequest> request;
    thread.runSync([&] {
        request = client->createRequest(sectionOf("GET"), sectionOf("http"),
                                        sectionOf(server.authority()), sectionOf("/c"));
        request->setResponseHandler(makeDelegate<&HandlerCounter::onResponse>(&counter));
        request->setErrorHandler(makeDelegate<&HandlerCounter::onError>(&counter));
        // Called twice on purpose: the head must still carry the field once, which is checked at
        // the end.
        request->setCloseConnection();
        request->setCloseConnection();
        request->send(nullptr, 0);
    });
    // Cancelling has to hit a request that is already waiting for its answer, so the test first
    // waits until the server has it.
    ASSERT_TRUE(testing::waitUntil([&] { return server.requests().size() == 1; }));
    thread.runSync([&] { request->cancel(); });
    // Here running out of time is the success. The 600 ms wait is twice the server's pause, so the
    // late answer falls inside it and would be counted if it reached a handler.
    EXPECT_FALSE(testing::waitUntil([&] { return counter.calls.load() > 0; },
                                    std::chrono::milliseconds(600)));
    thread.runSync([&] { request.reset(); });
    const std::string head = server.requests().at(0).head;
    // First and last occurrence are at the same place when the field appears once, but also when
    // it is missing, as both are then npos. The next check rules that out.
    EXPECT_EQ(head.find("Connection: close"), head.rfind("Connection: close"));
    EXPECT_NE(head.find("Connection: close"), std::string::npos);
}

TEST_F(NetHttpClientTest, ServerClosingAnIdleConnectionRemovesItFromThePool) {
    ScriptedHttpServer server([](const ServerRequest&, int) {
        Reply reply;
        reply.pieces = {ScriptedHttpServer::response("200 OK", "x")};
        // The close comes after a complete answer, so the fetch succeeds and it is the idle
        // connection that ends, with no request left to report it to.
        reply.close = true;
        return reply;
    });
    // The answer keeps the connection by its head, then the server closes it.
    EXPECT_EQ(fetch(server.authority(), "/idle").body, "x");
    EXPECT_TRUE(
        testing::waitUntil([&] { return freeConnections() == 0 && server.connections() == 1; }));
    EXPECT_EQ(fetch(server.authority(), "/idle").body, "x");
    // The second answer needed a connection of its own, as the first was no longer there to be
    // picked up.
    EXPECT_EQ(server.connections(), 2);
}

TEST_F(NetHttpClientTest, ForwardingProxyGetsAbsoluteUrlAndOneProxyConnectionField) {
    ScriptedHttpServer proxy(always(ScriptedHttpServer::response("200 OK", "via proxy")));
    // From here the client connects to the proxy for every plain request of this test, so the name
    // camera.example is never connected to and shows up only in the request text.
    connectors->setProxy("127.0.0.1", proxy.port(), nullptr);
    EXPECT_EQ(fetch("camera.example:8080", "/a?b=c").body, "via proxy");
    EXPECT_EQ(fetch("camera.example:8080", "/a",
                    [](WebClientRequest& request) {
                        request.headers().addField(sectionOf("Proxy-Connection"),
                                                   sectionOf("close"));
                    })
                  .body,
              "via proxy");
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The whole head is compared, which fixes the order of the fields and shows that nothing else
    // is added. The request line carries the full URL because the proxy has to learn the
    // destination from it.
    EXPECT_EQ(requests[0].head,
              "GET http://camera.example:8080/a?b=c HTTP/1.1\r\nHost: camera.example:8080\r\n"
              "Proxy-Connection: Keep-Alive\r\n\r\n");
    // A field supplied by the caller takes the place of the default one; with both present the
    // proxy would get contradicting values.
    EXPECT_EQ(requests[1].head.find("Keep-Alive"), std::string::npos);
    EXPECT_NE(requests[1].head.find("Proxy-Connection: close"), std::string::npos);
}

// Drops the last reference to its exchange from inside the completion handler.
struct SelfDroppingOwner {
    void onDone() {
        result = exchange->result();
        body = exchange->bodyText();
        // The result and body are copied out first, since nothing may be read through this pointer
        // afterwards. The exchange is still running its own code at this point and has to survive
        // until it returns.
        exchange.reset();
        // Stored last: the test thread reads the two plain members as soon as it sees this flag,
        // so they must be complete by then.
        done = true;
    }
    std::shared_ptr<HttpExchange> exchange;
    // Starts at -1 because 0 already means success.
    int result = -1;
    std::string body;
    std::atomic<bool> done{false};
};

TEST_F(NetHttpClientTest, CompletionHandlerMayDropTheLastReference) {
    ScriptedHttpServer server(always(ScriptedHttpServer::response("200 OK", "bye")));
    SelfDroppingOwner owner;
    std::weak_ptr<HttpExchange> watched;
    thread.runSync([&] {
        auto request = client->createRequest(sectionOf("GET"), sectionOf("http"),
                                             sectionOf(server.authority()), sectionOf("/drop"));
        owner.exchange = std::make_shared<HttpExchange>(thread.reactor(), request);
        // A weak reference shows when the exchange is destroyed without keeping it alive.
        watched = owner.exchange;
        // Started only after the owner holds the exchange, because the handler reaches it through
        // that member.
        owner.exchange->start(makeDelegate<&SelfDroppingOwner::onDone>(&owner), "");
    });
    ASSERT_TRUE(testing::waitUntil([&] { return owner.done.load(); }));
    EXPECT_EQ(owner.result, 0);
    EXPECT_EQ(owner.body, "bye");
    // Released on a later turn of the loop, not inside the handler.
    EXPECT_TRUE(testing::waitUntil([&] {
        bool expired = false;
        // Asked on the reactor thread, where the last reference is let go, so the answer cannot
        // race with the release.
        thread.runSync([&] { expired = watched.expired(); });
        return expired;
    }));
}

// Drives a streamed upload from the test: a source linked to the request's sink.
class UploadFixture : public NetHttpClientTest {
protected:
    // Links the writer to a PUT request and starts it, all in one turn of the reactor. An empty
    // contentLength leaves the length unknown, and the body goes out chunked; otherwise the text
    // becomes the Content-Length field and the body goes out as it is. Fill pieces_ before the
    // call, since onWritable may start sending at once.
    void startUpload(const std::string& authority, const std::string& contentLength = "") {
        thread.runSync([&] {
            request_ = client->createRequest(sectionOf("PUT"), sectionOf("http"),
                                             sectionOf(authority), sectionOf("/up"));
            if (!contentLength.empty()) {
                request_->headers().addField(sectionOf("Content-Length"), sectionOf(contentLength));
            }
            request_->setErrorHandler(makeDelegate<&UploadFixture::onError>(this));
            request_->setResponseHandler(makeDelegate<&UploadFixture::onResponse>(this));
            // Set before the pipeline is linked, so that the first chance to write is not missed.
            writer_->setReadyCallback(makeDelegate<&UploadFixture::onWritable>(this));
            connectPipeline<BufferChainPtr>(writer_, request_->bodySink(), thread.reactor());
            request_->startStreaming();
        });
    }
    // Sends at most one piece per call and counts on being called again when there is room. With
    // two pieces the first two calls send and the third finishes; with none the first call
    // finishes. If pieces remain but the writer is full, neither branch runs and the piece waits
    // for the next call.
    void onWritable() {
        if (next_ < pieces_.size() && writer_->canSend()) {
            const std::string& text = pieces_[next_++];
            // One chain per piece, sized to fit, which is why each piece shows up as one chunk on
            // the wire.
            BufferChain chain = buffers->allocate(text.size());
            writeToChain(chain, 0, text.data(), text.size());
            writer_->trySend(BufferChainPtr(chain));
        } else if (next_ == pieces_.size() && !writer_->finished()) {
            writer_->finish();
        }
    }
    void onError(unsigned code) { error_ = static_cast<int>(code); }
    void onResponse(const std::shared_ptr<WebClientResponse>& response) {
        status_ = response->headers().status();
    }
    void TearDown() override {
        // The request was made and used on the reactor thread, so it is let go there while that
        // thread still runs.
        thread.runSync([&] { request_.reset(); });
    }

    std::vector<std::string> pieces_;
    // Index of the next piece to send; equal to the number of pieces once all are handed over.
    size_t next_ = 0;
    std::shared_ptr<DataSourceImpl<BufferChainPtr>> writer_ =
        std::make_shared<DataSourceImpl<BufferChainPtr>>();
    std::shared_ptr<WebClientRequest> request_;
    // Holds -1 until an error arrives, so a test can both wait for an error and check that there
    // was none.
    std::atomic<int> error_{-1};
    std::atomic<int> status_{0};
};

TEST_F(UploadFixture, ChunkedUploadFramesEachChain) {
    ScriptedHttpServer server(always(ScriptedHttpServer::response("201 Created", "")));
    pieces_ = {"hello", std::string(300, 'p')};
    startUpload(server.authority());
    ASSERT_TRUE(testing::waitUntil([&] { return status_.load() == 201; }));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].head.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    // Chunk sizes are written in hexadecimal: 5 stays "5" and 300 becomes "12C" (256 + 32 + 12).
    // The zero chunk follows when the writer finishes.
    EXPECT_EQ(requests[0].body, "5\r\nhello\r\n12C\r\n" + std::string(300, 'p') + "\r\n0\r\n\r\n");
    EXPECT_EQ(error_.load(), -1);
}

TEST_F(UploadFixture, EmptyChunkedUploadSendsOnlyTheEndMarker) {
    ScriptedHttpServer server(always(ScriptedHttpServer::response("200 OK", "")));
    // With no pieces, the first call of onWritable finds index 0 equal to size 0 and finishes
    // straight away.
    startUpload(server.authority());
    ASSERT_TRUE(testing::waitUntil([&] { return status_.load() == 200; }));
    EXPECT_EQ(server.requests().at(0).body, "0\r\n\r\n");
}

TEST_F(UploadFixture, StreamWithItsOwnLengthGoesOutUnframed) {
    ScriptedHttpServer server(always(ScriptedHttpServer::response("200 OK", "")));
    pieces_ = {"abcd", "efgh"};
    // The two pieces of 4 bytes add up to the 8 announced, so the server can tell the end of the
    // body without any framing.
    startUpload(server.authority(), "8");
    ASSERT_TRUE(testing::waitUntil([&] { return status_.load() == 200; }));
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.head.find("Transfer-Encoding"), std::string::npos);
    EXPECT_EQ(request.body, "abcdefgh");
    // The state belongs to the reactor thread, so it is read there.
    thread.runSync([&] { EXPECT_EQ(request_->state(), WebClientRequest::Sent); });
}

TEST_F(UploadFixture, StreamedUploadIsNotReplayedAfterALostConnection) {
    ScriptedHttpServer server([](const ServerRequest&, int) {
        Reply reply;
        reply.close = true;
        return reply;
    });
    pieces_ = {"part one"};
    startUpload(server.authority());
    ASSERT_TRUE(testing::waitUntil([&] { return error_.load() != -1; }));
    EXPECT_EQ(error_.load(), static_cast<int>(neterror::ConnectionLost));
    // A PUT counts as repeatable, yet the pieces were taken from the source as they were sent and
    // cannot be had again. One connection shows that no second attempt was made.
    EXPECT_EQ(server.connections(), 1);
}

// Holds a response and links its body only when told to.
struct LateReader {
    // Keeping the reference matters: if it were dropped before the body ended, the response's
    // destructor would abort the exchange.
    void onResponse(const std::shared_ptr<WebClientResponse>& r) { response = r; }
    void onComplete(unsigned code) { result = static_cast<int>(code); }
    std::shared_ptr<WebClientResponse> response;
    std::atomic<int> result{-1};
};

TEST_F(NetHttpClientTest, BodyArrivingBeforeTheReaderLinksWaitsForIt) {
    const std::string body(20000, 'b');
    ScriptedHttpServer server(always(ScriptedHttpServer::response("200 OK", body)));
    // The test uses a debug line as its signal below, so that level has to be on before the
    // request is sent.
    log::setLogLevel("httpclient", log::Debug);
    testing::LogCapture capture("httpclient");
    LateReader reader;
    std::shared_ptr<WebClientRequest> request;
    thread.runSync([&] {
        request = client->createRequest(sectionOf("GET"), sectionOf("http"),
                                        sectionOf(server.authority()), sectionOf("/late"));
        request->setResponseHandler(makeDelegate<&LateReader::onResponse>(&reader));
        request->send(nullptr, 0);
    });
    ASSERT_TRUE(testing::waitUntil([&] {
        bool has = false;
        // The pointer is a plain member written on the reactor thread, so it is looked at there
        // too and only a bool comes back.
        thread.runSync([&] { has = reader.response != nullptr; });
        return has;
    }));
    // The body arrives while nobody reads it; then the reader links.
    auto collector = std::make_unique<BodyCollector>();
    // The log line is the proof that the client has stopped for want of a reader. Linking before
    // it appears would test the ordinary path, where the body finds its reader waiting.
    ASSERT_TRUE(testing::waitUntil([&] {
        for (const auto& line : capture.texts()) {
            if (line.find("Waiting for a body reader") != std::string::npos) {
                return true;
            }
        }
        return false;
    }));
    thread.runSync([&] {
        // The handler goes in before the pipeline is linked. An end signalled with no handler set
        // is only marked as finished and not repeated, so the test would wait for a result that
        // never comes.
        reader.response->setCompletionHandler(makeDelegate<&LateReader::onComplete>(&reader));
        connectPipeline<BufferChainPtr>(reader.response->bodySource(), collector->sink(),
                                        thread.reactor());
    });
    ASSERT_TRUE(testing::waitUntil([&] { return reader.result.load() != -1; }));
    EXPECT_EQ(reader.result.load(), 0);
    std::string received;
    thread.runSync([&] {
        // The text is copied out before the collector is destroyed, and all of it on the reactor
        // thread. The response has ended by now, so dropping it aborts nothing.
        received = chainText(collector->collected());
        reader.response.reset();
        request.reset();
        collector.reset();
    });
    log::resetLogLevels();
    EXPECT_EQ(received, body);
}

// Refuses the body after its first chain.
struct RefusingReader {
    void onResponse(const std::shared_ptr<WebClientResponse>& r) {
        response = r;
        // Both callbacks are in place before the link, as data may be ready the moment the
        // pipeline exists.
        sink->setReadyCallback(makeDelegate<&RefusingReader::onData>(this));
        r->setCompletionHandler(makeDelegate<&RefusingReader::onComplete>(this));
        connectPipeline<BufferChainPtr>(r->bodySource(), sink, reactor);
    }
    void onData() {
        if (sink->hasInput()) {
            // Refuses the input without taking it. The 2 is the sink's own code and is not what
            // the completion handler gets; the test expects Aborted there.
            sink->setError(2);
        }
    }
    void onComplete(unsigned code) { result = static_cast<int>(code); }
    std::shared_ptr<Reactor> reactor;
    std::shared_ptr<WebClientResponse> response;
    std::shared_ptr<DataSinkImpl<BufferChainPtr>> sink =
        std::make_shared<DataSinkImpl<BufferChainPtr>>();
    std::atomic<int> result{-1};
};

TEST_F(NetHttpClientTest, ReaderGivingUpAbortsTheResponseAndClosesTheConnection) {
    ScriptedHttpServer server([](const ServerRequest&, int) {
        Reply reply;
        // The first piece holds the head and 100 bytes, the second the other 19900 of the
        // announced 20000. The pause between them lets the reader refuse while the body is still
        // incomplete.
        reply.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + std::string(100, 'a'),
                        std::string(19900, 'b')};
        reply.pause = std::chrono::milliseconds(50);
        return reply;
    });
    RefusingReader reader;
    // Needed before the request is sent, because onResponse passes it on when it links the
    // pipeline.
    reader.reactor = thread.reactor();
    std::shared_ptr<WebClientRequest> request;
    thread.runSync([&] {
        request = client->createRequest(sectionOf("GET"), sectionOf("http"),
                                        sectionOf(server.authority()), sectionOf("/refused"));
        request->setResponseHandler(makeDelegate<&RefusingReader::onResponse>(&reader));
        request->send(nullptr, 0);
    });
    ASSERT_TRUE(testing::waitUntil([&] { return reader.result.load() != -1; }));
    EXPECT_EQ(reader.result.load(), static_cast<int>(neterror::Aborted));
    // Unread body bytes may still be coming on that connection, so it must not be offered to
    // another request.
    EXPECT_EQ(freeConnections(), 0u);
    thread.runSync([&] {
        reader.response.reset();
        request.reset();
    });
}

// Takes the answer's head and keeps no reference: the response goes when it returns.
struct ForgettingReader {
    std::atomic<bool> answered{false};
    // The argument is not copied, so nothing here keeps the response after the call.
    void onResponse(const std::shared_ptr<WebClientResponse>&) { answered = true; }
};

TEST_F(NetHttpClientTest, AResponseDroppedBeforeItsBodyEndsGivesItsConnectionBack) {
    // Small bodies arrive whole with the head; the large one is still coming.
    const struct {
        const char* what;
        std::string reply;
    } cases[] = {
        {"refusal with a body", ScriptedHttpServer::response("500 Internal Server Error", "no")},
        {"body still coming",
         "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + std::string(1000, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedHttpServer server(always(c.reply));
        ForgettingReader reader;
        std::shared_ptr<WebClientRequest> request;
        thread.runSync([&] {
            request = client->createRequest(sectionOf("GET"), sectionOf("http"),
                                            sectionOf(server.authority()), sectionOf("/dropped"));
            request->setResponseHandler(makeDelegate<&ForgettingReader::onResponse>(&reader));
            request->send(nullptr, 0);
        });
        ASSERT_TRUE(testing::waitUntil([&] { return reader.answered.load(); }));
        thread.runSync([&] { request.reset(); });
        // What matters is that the connection no longer counts as in use, which would otherwise
        // take a place in the pool for good.
        EXPECT_TRUE(testing::waitUntil([&] { return usedConnections() == 0; }))
            << "the connection stays in use";
    }
}

TEST_F(NetHttpClientTest, BadCallerContentLengthFailsTheStartOnce) {
    ScriptedHttpServer server(always(ScriptedHttpServer::response("200 OK", "")));
    std::atomic<int> errors{0};
    // A local struct cannot use the function's variables, so it is handed a pointer to the
    // counter.
    struct Counter {
        void onError(unsigned) { ++*count; }
        std::atomic<int>* count;
    } counter{&errors};
    thread.runSync([&] {
        auto request = client->createRequest(sectionOf("PUT"), sectionOf("http"),
                                             sectionOf(server.authority()), sectionOf("/x"));
        request->setErrorHandler(makeDelegate<&Counter::onError>(&counter));
        request->headers().addField(sectionOf("Content-Length"), sectionOf("12abc"));
        // "12abc" starts like a number but is not one. The failure is thrown to the caller and the
        // request stays New, which is why the send after it is still accepted, while a second send
        // is refused with logic_error.
        EXPECT_THROW(request->startStreaming(), BadFormatError);
        EXPECT_EQ(request->state(), WebClientRequest::New);
        request->send("abc", 3);
        EXPECT_THROW(request->send("abc", 3), std::logic_error);
    });
    // The bad calls were reported by exceptions, so the error handler must stay silent. The
    // request is released at the end of the same turn that sent it, before anything has reached
    // the server.
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(NetHttpClientTest, LogsAndDiagnosticsMaskCredentialsAndQueries) {
    log::setLogLevel("httpmsg", log::Debug);
    testing::LogCapture capture("httpmsg");
    ScriptedHttpServer server(
        always(ScriptedHttpServer::response("200 OK", "x", "Set-Cookie: sid=SECRET4\r\n")));
    // Each hidden value has its own number, so a failing line shows which place let it through:
    // the query, one of the three request fields or the answer's Set-Cookie.
    fetch(server.authority(), "/p?token=SECRET1", [](WebClientRequest& request) {
        request.headers().addField(sectionOf("Authorization"), sectionOf("Basic SECRET2"));
        request.headers().addField(sectionOf("Cookie"), sectionOf("a=SECRET3"));
        request.headers().addField(sectionOf("Proxy-Authorization"), sectionOf("Basic SECRET5"));
    });
    std::string diagnostics;
    thread.runSync([&] {
        JsonBuilder builder;
        client->writeDiagnostics(builder);
        diagnostics = builder.toString();
    });
    log::resetLogLevels();
    const auto lines = capture.texts();
    // One line for the request and one for the answer. The exact count keeps the loop below from
    // passing merely because nothing was logged.
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    }
    // The field name stays visible and only its value is replaced, so the log still tells that
    // credentials were sent.
    EXPECT_NE(lines[0].find("Authorization: <hidden>"), std::string::npos);
    EXPECT_NE(diagnostics.find("\"connectionPool\""), std::string::npos);
    EXPECT_EQ(diagnostics.find("SECRET"), std::string::npos) << diagnostics;
}

TEST_F(NetHttpClientTest, CookiesAndUserAgentReachOnlyRequestsMadeAfterTheyWereSet) {
    ScriptedHttpServer server(
        always(ScriptedHttpServer::response("200 OK", "", "Set-Cookie: sid=42; Path=/\r\n")));
    EXPECT_EQ(fetch(server.authority(), "/before").result, 0);
    thread.runSync([&] {
        // The store takes its time from the reactor's own time provider, not from a separate
        // clock.
        client->setCookieStore(
            std::make_shared<MemoryCookieStore>(thread.reactor()->timeProvider()));
        client->setUserAgent("Tarvo/1.0");
    });
    EXPECT_EQ(fetch(server.authority(), "/first").result, 0);
    EXPECT_EQ(fetch(server.authority(), "/second").result, 0);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].head.find("User-Agent"), std::string::npos);
    // The answer to /before also carried the cookie, but no store existed then, so nothing was
    // remembered. The answer to /first is the one that fills the store, and /second is the first
    // request to send the cookie back.
    EXPECT_EQ(requests[1].head.find("Cookie:"), std::string::npos);
    EXPECT_NE(requests[1].head.find("User-Agent: Tarvo/1.0\r\n"), std::string::npos);
    EXPECT_NE(requests[2].head.find("Cookie: sid=42\r\n"), std::string::npos);
}

TEST_F(NetHttpClientTest, StoreSessionCookieWithoutStoreWarns) {
    testing::LogCapture capture("nethttpclient");
    // Without a store the value has nowhere to go; the call must return normally and leave a
    // warning as its only trace.
    thread.runSync(
        [&] { client->storeSessionCookie(sectionOf("h"), sectionOf("n"), sectionOf("v")); });
    EXPECT_TRUE(capture.contains("storeSessionCookie: No cookie store!"));
}

std::shared_ptr<SchemeClientAuthenticator> basicAuthenticator() {
    auto authenticator = std::make_shared<SchemeClientAuthenticator>();
    // The Basic scheme joins user and password as "u:p" and encodes that in Base64, which gives
    // the "dTpw" the next test looks for.
    authenticator->addScheme(std::make_shared<BasicClientAuthScheme>(
        std::make_shared<SingleUserCredentialsProvider>("u", "p")));
    return authenticator;
}

TEST_F(NetHttpClientTest, ChallengeFieldsAreAnsweredWhateverTheirCase) {
    struct Case {
        std::string fieldName;
        bool proxy;
    };
    const std::vector<Case> cases = {
        {"www-authenticate", false},  {"WWW-AUTHENTICATE", false},  {"Www-Authenticate", false},
        {"proxy-authenticate", true}, {"PROXY-AUTHENTICATE", true}, {"Proxy-authenticate", true},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::string credentials =
            c.proxy ? "Proxy-Authorization: Basic dTpw\r\n" : "Authorization: Basic dTpw\r\n";
        const std::string challenge =
            (c.proxy ? std::string("407 Proxy Authentication Required") : "401 Unauthorized");
        // Challenges until the expected credentials turn up in the head, then lets the request in.
        // The texts captured by reference are declared before the server and so outlive it.
        ScriptedHttpServer server([&](const ServerRequest& request, int) {
            Reply reply;
            reply.pieces = {request.head.find(credentials) == std::string::npos
                                ? ScriptedHttpServer::response(
                                      challenge, "", c.fieldName + ": Basic realm=\"r\"\r\n")
                                : ScriptedHttpServer::response("200 OK", "in")};
            return reply;
        });
        thread.runSync([&] {
            // Only the side that is challenged gets an authenticator. If a proxy challenge were
            // passed to the client's one, or the other way round, there would be no credentials
            // and the status would stay 407 or 401.
            client->setAuthenticator(c.proxy ? nullptr : basicAuthenticator());
            connectors->setProxy(c.proxy ? "127.0.0.1" : "", server.port(),
                                 c.proxy ? basicAuthenticator() : nullptr);
        });
        // A destination of its own, so no connection of an earlier case is reused.
        const std::string authority =
            c.proxy ? "camera" + std::to_string(index++) + ".example" : server.authority();
        const testing::Outcome outcome = fetch(authority, "/private");
        EXPECT_EQ(outcome.status, 200) << c.fieldName;
        EXPECT_EQ(outcome.body, "in") << c.fieldName;
        // One request without credentials and one with them; more would mean that the first answer
        // to the challenge was not accepted.
        EXPECT_EQ(server.requests().size(), 2u) << c.fieldName;
    }
}

TEST_F(NetHttpClientTest, HttpsPeerThatNeverAnswersFailsAtTheConnectDeadline) {
    struct Case {
        const char* name;
        bool viaProxy;
    };
    const std::vector<Case> cases = {
        {"TLS server accepts and stays silent", false},
        {"proxy accepts CONNECT and stays silent", true},
    };
    // The peer accepts the connection, so this limit has to cover the TLS handshake and the
    // proxy's CONNECT answer as well as the plain connect.
    thread.runSync([&] { connectors->setConnectTimeout(Duration::milliseconds(200)); });
    int index = 0;
    for (const auto& c : cases) {
        ScriptedHttpServer peer([](const ServerRequest&, int) {
            Reply reply;
            reply.hold = true;
            return reply;
        });
        thread.runSync(
            [&] { connectors->setProxy(c.viaProxy ? "127.0.0.1" : "", peer.port(), nullptr); });
        // A new name for each proxy row keeps the rows apart; without a proxy the client must go
        // to the peer's own address.
        const std::string authority =
            c.viaProxy ? "camera" + std::to_string(index++) + ".example" : peer.authority();
        const testing::Outcome outcome = fetch(authority, "/s", {}, "GET", "", "https");
        EXPECT_EQ(outcome.result, static_cast<int>(neterror::ConnectFailed)) << c.name;
        // One connection shows that the peer was reached and that the failed attempt was not
        // repeated.
        EXPECT_EQ(peer.connections(), 1) << c.name;
    }
}

TEST_F(NetHttpClientTest, DefaultsGiveThirtyTwoConnectionsWithoutDestinationLimit) {
    EXPECT_EQ(client->pool()->maxConnections(), 32u);
    EXPECT_EQ(client->pool()->maxConnectionsPerDestination(), 0u);
    // The last two arguments are the total limit and the limit per destination, in that order;
    // left out, they come to 32 and 0, where 0 sets no limit.
    NetHttpClient context(thread.reactor(), buffers, connectors, 256, 8);
    EXPECT_EQ(context.pool()->maxConnections(), 256u);
    EXPECT_EQ(context.pool()->maxConnectionsPerDestination(), 8u);
}

}  // namespace
}  // namespace quorvel
