/*
 * Checks how a request head becomes body framing and keep-alive decisions, and how the one
 * response a request creates settles its own head fields. Each test builds requests from literal
 * head text through the fixture, so no socket or reactor takes part. The fixture's control takes
 * the place of the connection and counts the calls that start or abort a response. Body source and
 * sink are empty weak pointers, which limits the tests to what the heads, the inline body and the
 * flags show.
 */
#include "httpserver/server/http_request.h"

#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "http/message/section_of.h"
#include "httpserver/server/http_connection_control.h"

namespace quorvel {
namespace {

class CountingControl : public HttpConnectionControl {
public:
    void startResponse() override { ++starts; }
    void abortResponse() override { ++aborts; }
    int starts = 0;
    int aborts = 0;
};

std::string headText(const MessageHeaders& head) {
    return std::string(head.data(), head.size());
}

class HttpRequestTest : public ::testing::Test {
protected:
    // The head text is often a temporary that is gone after this call, while the tests read the
    // headers later, so the request has to keep its own copy of the bytes.
    std::shared_ptr<HttpRequest> request(const std::string& head) {
        return std::make_shared<HttpRequest>(control, head.data(), head.size(),
                                             std::weak_ptr<DataSourceImpl<BufferChainPtr>>(),
                                             std::weak_ptr<DataSinkImpl<BufferChainPtr>>());
    }
    // The request takes a weak pointer, so the fixture must own the control; otherwise
    // isConnectionAlive would be false from the start. One control serves all requests of a test,
    // so its counts add up across them.
    std::shared_ptr<CountingControl> control = std::make_shared<CountingControl>();
};

TEST_F(HttpRequestTest, ReadsBodyFramingAndRefusesAnyDoubt) {
    struct Case {
        const char* fields;
        bool valid;
        bool chunked;
        uint64_t length;
    };
    // A valid row has at most one framing field, and the coding's name matches in any case. A
    // repeated Content-Length is refused even when both values agree, and so is a length beside a
    // coding. The last number does not fit in 64 bits and must be refused, not wrapped to a
    // smaller length.
    const Case cases[] = {
        {"", true, false, 0},
        {"Content-Length: 0\r\n", true, false, 0},
        {"Content-Length: 12\r\n", true, false, 12},
        {"Transfer-Encoding: chunked\r\n", true, true, 0},
        {"Transfer-Encoding: Chunked\r\n", true, true, 0},
        {"Transfer-Encoding: CHUNKED\r\n", true, true, 0},
        {"Content-Length: 12a\r\n", false, false, 0},
        {"Content-Length: \r\n", false, false, 0},
        {"Content-Length: -1\r\n", false, false, 0},
        {"Content-Length: 5\r\nContent-Length: 5\r\n", false, false, 0},
        {"Content-Length: 5\r\nContent-Length: 6\r\n", false, false, 0},
        {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", false, false, 0},
        {"Transfer-Encoding: gzip\r\n", false, false, 0},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", false, false, 0},
        {"Content-Length: 99999999999999999999999\r\n", false, false, 0},
    };
    for (const Case& c : cases) {
        const auto r = request(std::string("POST /x HTTP/1.1\r\nHost: h\r\n") + c.fields + "\r\n");
        EXPECT_EQ(r->isValid(), c.valid) << c.fields;
        // For a refused head the framing values carry no meaning, so they are compared for valid
        // rows alone.
        if (c.valid) {
            EXPECT_EQ(r->isChunked(), c.chunked) << c.fields;
            EXPECT_EQ(r->contentLength(), c.length) << c.fields;
        }
    }
    // kMaxBodyBytes is 2^40 = 1099511627776, so this is one byte over. The number itself is well
    // formed, hence BodyTooLarge and not Malformed.
    const auto huge = request("POST /x HTTP/1.1\r\nContent-Length: 1099511627777\r\n\r\n");
    EXPECT_EQ(huge->problem(), HttpRequest::HeadProblem::BodyTooLarge);
}

// HTTP/1.0 is valid but not kept alive; a request line without a version is refused just as an
// unsupported version is.
TEST_F(HttpRequestTest, AcceptsOnlyHttp10AndHttp11) {
    EXPECT_TRUE(request("GET / HTTP/1.1\r\n\r\n")->keepAlive());
    EXPECT_FALSE(request("GET / HTTP/1.0\r\n\r\n")->keepAlive());
    EXPECT_TRUE(request("GET / HTTP/1.0\r\n\r\n")->isValid());
    EXPECT_FALSE(request("GET / HTTP/2.0\r\n\r\n")->isValid());
    EXPECT_FALSE(request("GET /\r\n\r\n")->isValid());
}

TEST_F(HttpRequestTest, SendAddsContentLengthOnlyWhereABodyMayBe) {
    struct Case {
        const char* method;
        HttpStatus status;
        const char* body;
        const char* expected;
    };
    // 204 and 304 get no Content-Length, while an empty 200 states 0 so that the client knows
    // nothing follows. The HEAD row states the 3 bytes a GET would have carried.
    const Case cases[] = {
        {"GET", {200, "OK"}, "", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {"GET", {200, "OK"}, "abc", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n"},
        {"GET", {204, "No Content"}, "", "HTTP/1.1 204 No Content\r\n\r\n"},
        {"GET", {304, "Not Modified"}, "", "HTTP/1.1 304 Not Modified\r\n\r\n"},
        {"HEAD", {200, "OK"}, "abc", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n"},
    };
    for (const Case& c : cases) {
        const auto r = request(std::string(c.method) + " / HTTP/1.1\r\n\r\n");
        const auto response = r->createResponse(c.status, StringSection());
        EXPECT_TRUE(response->send(c.body, std::string(c.body).size()));
        EXPECT_EQ(headText(response->headers()), c.expected) << c.method << " " << c.status.code;
        // A HEAD answer never carries the bytes.
        EXPECT_EQ(r->response()->inlineBody().size(),
                  std::string(c.method) == "HEAD" ? 0u : std::string(c.body).size());
        EXPECT_FALSE(r->response()->hasMoreBody());
    }
    // One start for each of the five rows: send starts the response itself, without a call to
    // start.
    EXPECT_EQ(control->starts, 5);
}

// Without a length an HTTP/1.1 answer becomes chunked, and with Content-Length: 10 it stays
// unchunked. An HTTP/1.0 client does not know chunks, so there the closing connection marks the
// end of the body.
TEST_F(HttpRequestTest, StartChoosesChunkingFromVersionAndLength) {
    const auto chunked = request("GET / HTTP/1.1\r\n\r\n");
    chunked->createResponse(httpstatus::Ok, StringSection())->start();
    EXPECT_TRUE(chunked->response()->isChunked());
    EXPECT_TRUE(chunked->response()->hasMoreBody());
    EXPECT_NE(chunked->response()->headers().find("Transfer-Encoding"),
              chunked->response()->headers().end());

    const auto sized = request("GET / HTTP/1.1\r\n\r\n");
    const auto sizedResponse = sized->createResponse(httpstatus::Ok, StringSection());
    sizedResponse->headers().addNumberField(sectionOf("Content-Length"), 10);
    sizedResponse->start();
    EXPECT_FALSE(sized->response()->isChunked());
    EXPECT_TRUE(sized->response()->hasMoreBody());

    const auto old = request("GET / HTTP/1.0\r\n\r\n");
    const auto oldResponse = old->createResponse(httpstatus::Ok, StringSection());
    EXPECT_EQ(oldResponse->headers().version(), "HTTP/1.0");
    oldResponse->start();
    EXPECT_FALSE(old->response()->isChunked());
    EXPECT_TRUE(old->response()->closesConnection());

    const auto head = request("HEAD / HTTP/1.1\r\n\r\n");
    head->createResponse(httpstatus::Ok, StringSection())->start();
    EXPECT_FALSE(head->response()->hasMoreBody());
}

TEST_F(HttpRequestTest, OneResponseAndNoStartOnceDetached) {
    const auto r = request("GET / HTTP/1.1\r\n\r\n");
    const auto response = r->createResponse(httpstatus::Ok, StringSection());
    EXPECT_THROW(r->createResponse(httpstatus::Ok, StringSection()), std::logic_error);
    EXPECT_TRUE(r->isConnectionAlive());
    r->detach();
    EXPECT_FALSE(r->isConnectionAlive());
    // The control is still alive here, so the refusal comes from detach dropping the weak
    // pointers, not from their expiring.
    EXPECT_FALSE(response->start());
    EXPECT_EQ(control->starts, 0);
}

TEST_F(HttpRequestTest, ClientProtocolPrefersForwardedFields) {
    const auto plain = request("GET / HTTP/1.1\r\n\r\n");
    plain->setPeer(WebPeer{SocketAddress(), SocketAddress(), "http"});
    EXPECT_EQ(clientProtocol(*plain), "http");
    const auto forwarded = request("GET / HTTP/1.1\r\nX-Forwarded-Proto: https\r\n\r\n");
    EXPECT_EQ(clientProtocol(*forwarded), "https");
    // With both fields present X-QV-Client-Proto wins over X-Forwarded-Proto; the peer's scheme
    // counts when neither is there.
    const auto both =
        request("GET / HTTP/1.1\r\nX-Forwarded-Proto: https\r\nX-QV-Client-Proto: wss\r\n\r\n");
    EXPECT_EQ(clientProtocol(*both), "wss");
}

TEST_F(HttpRequestTest, ErrorReachesHandlerAndCompletesInput) {
    const auto r = request("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n");
    struct Seen {
        void onError(unsigned code) { codes.push_back(code); }
        std::vector<unsigned> codes;
    } seen;
    r->setErrorHandler(makeDelegate<&Seen::onError>(&seen));
    EXPECT_FALSE(r->isInputComplete());
    // Reporting an error also completes the input, which keeps a later failure of the connection
    // from being reported to the same request again.
    r->notifyError(3);
    EXPECT_TRUE(r->isInputComplete());
    EXPECT_EQ(seen.codes, std::vector<unsigned>{3});
}

}  // namespace
}  // namespace quorvel
