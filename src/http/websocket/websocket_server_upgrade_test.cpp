/*
 * Tests the server handshake at three levels. The check is run on parsed request heads and its
 * answer compared as text. The accept step runs on the reactor thread over a scripted socket that
 * records the written bytes. Last, refusals go through a real TCP server and client, where the
 * handler sends what the check put into the answer.
 */
#include "http/websocket/websocket_server_upgrade.h"

#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "foundation/base/pseudo_random_source.h"
#include "foundation/net/asio_socket_factory.h"
#include "foundation/net/testing/scripted_socket.h"
#include "http/message/message_headers.h"
#include "http/message/section_of.h"
#include "http/message/web_response.h"
#include "http/testing/head_only_request.h"
#include "http/testing/upgrade_server.h"
#include "http/websocket/http_connection.h"
#include "http/websocket/http_web_socket.h"
#include "http/websocket/websocket_handshake.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/sync_socket.h"
#include "tests/support/wait.h"
#include "tests/support/websocket_test_frames.h"

namespace quorvel {
namespace {

using testing::ScriptedSocket;

// The sample key of RFC 6455 and the accept value given there for it, so the expected result does
// not come from the code under test.
constexpr const char* kRfcKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char* kRfcAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// `text` must end with the blank line that closes the head; its two bytes are left out of what is
// parsed.
MessageHeaders parseRequest(const std::string& text) {
    return MessageHeaders(text.data(), text.size() - 2, false);
}

// `fields` is empty or a run of lines that each end in CRLF, because only the closing blank line
// is added here.
std::string requestHead(const std::string& method, const std::string& fields) {
    return method + " /ws/ryxserver HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}

// Head and body joined as they would appear on the wire, which lets one string comparison cover
// status, fields, their order and the body.
std::string answerText(const WebResponseInfo& answer) {
    return std::string(answer.headers.data(), answer.headers.size()) + answer.body;
}

TEST(WebSocketHandshakeTest, AcceptValueIsTheOneOfTheRfcExample) {
    EXPECT_EQ(websocket::acceptValue(sectionOf(kRfcKey)), kRfcAccept);
}

TEST(WebSocketServerUpgradeTest, CheckAcceptsValidRequestsAndRefusesTheRestWithTheirAnswers) {
    const std::string key = std::string("Sec-WebSocket-Key: ") + kRfcKey + "\r\n";
    const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    const std::string refuse426 =
        "HTTP/1.1 426 Upgrade Required\r\nContent-Type: text/plain\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    struct Case {
        const char* name;
        std::string head;
        bool valid;
        // Empty: the answer stays untouched.
        std::string answer;
    };
    // Most cases change one thing in a valid request, so the result can be traced to that change.
    // The last version is 2^64 + 13: a parser that let it wrap around 64 bits would read 13 and
    // accept it.
    const Case cases[] = {
        {"valid", requestHead("GET", upgrade + key + "Sec-WebSocket-Version: 13\r\n"), true, ""},
        {"upgrade value in another letter case",
         requestHead("GET", "Upgrade: WebSocket\r\nConnection: Upgrade\r\n" + key +
                                "Sec-WebSocket-Version: 13\r\n"),
         true, ""},
        {"another protocol",
         requestHead("GET", "Upgrade: h2c\r\nConnection: Upgrade\r\n" + key +
                                "Sec-WebSocket-Version: 13\r\n"),
         false, ""},
        {"no upgrade field", requestHead("GET", key + "Sec-WebSocket-Version: 13\r\n"), false, ""},
        {"lower-case method", requestHead("get", upgrade + key + "Sec-WebSocket-Version: 13\r\n"),
         false, "HTTP/1.1 400 Bad Request\r\n\r\nWebSocket upgrade request must use GET method"},
        {"POST", requestHead("POST", upgrade + key + "Sec-WebSocket-Version: 13\r\n"), false,
         "HTTP/1.1 400 Bad Request\r\n\r\nWebSocket upgrade request must use GET method"},
        {"no key", requestHead("GET", upgrade + "Sec-WebSocket-Version: 13\r\n"), false,
         "HTTP/1.1 400 Bad Request\r\n\r\nMissing Sec-WebSocket-Key header field"},
        {"no version", requestHead("GET", upgrade + key), false,
         "HTTP/1.1 400 Bad Request\r\n\r\nMissing Sec-WebSocket-Version header field"},
        {"version 8", requestHead("GET", upgrade + key + "Sec-WebSocket-Version: 8\r\n"), false,
         refuse426},
        {"empty version", requestHead("GET", upgrade + key + "Sec-WebSocket-Version:\r\n"), false,
         refuse426},
        {"version 13a", requestHead("GET", upgrade + key + "Sec-WebSocket-Version: 13a\r\n"), false,
         refuse426},
        {"version list", requestHead("GET", upgrade + key + "Sec-WebSocket-Version: 13, 8\r\n"),
         false, refuse426},
        {"version beyond 64 bits",
         requestHead("GET", upgrade + key + "Sec-WebSocket-Version: 18446744073709551629\r\n"),
         false, refuse426},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MessageHeaders request = parseRequest(c.head);
        ASSERT_TRUE(request.isValid());
        WebResponseInfo answer;
        // A recognisable answer that the check would never produce. If it comes back unchanged,
        // the check did not write to `answer`, which tells "not a handshake" from a refusal.
        answer.headers = MessageHeaders(299, sectionOf("Untouched"), sectionOf("HTTP/1.1"));
        answer.body = "untouched";
        EXPECT_EQ(checkWebSocketUpgradeRequest(request, answer), c.valid);
        const std::string expected =
            c.answer.empty() ? "HTTP/1.1 299 Untouched\r\n\r\nuntouched" : c.answer;
        EXPECT_EQ(answerText(answer), expected);
    }
}

// The server connection over a scripted socket, to see every byte of the answer.
class ScriptedConnection : public testing::HeadOnlyRequest, public HttpConnection {
public:
    // One object plays both the request and the connection, which is why the tests pass it twice
    // to acceptWebSocketUpgrade.
    ScriptedConnection(std::shared_ptr<ScriptedSocket> socket, const std::string& head)
        : HeadOnlyRequest(parseRequest(head)), socket_(std::move(socket)) {}
    // Hands the socket out once: the exchange leaves null behind, so a second call returns null.
    // Pending operations are cancelled first, so that nothing started for the connection goes on
    // under the new owner.
    std::shared_ptr<AsyncSocket> detachSocket() override {
        if (socket_) {
            socket_->cancel();
        }
        ++detaches;
        return std::exchange(socket_, nullptr);
    }
    // Counts calls, including those that find no socket.
    int detaches = 0;

private:
    std::shared_ptr<ScriptedSocket> socket_;
};

class AcceptTest : public ::testing::Test {
protected:
    // A head that passes the check, with the sample key, so the accept value in the answer is
    // known in advance.
    std::string validHead() const {
        return requestHead("GET", std::string("Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                              "Sec-WebSocket-Key: ") +
                                      kRfcKey + "\r\nSec-WebSocket-Version: 13\r\n");
    }

    testing::ReactorThread reactor;
    std::shared_ptr<PseudoRandomSource> random = std::make_shared<PseudoRandomSource>();
};

TEST_F(AcceptTest, AnswersWith101AndSendsTheOwnersFramesAfterIt) {
    const std::string answerStart =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        std::string(kRfcAccept) + "\r\n";
    struct Case {
        const char* protocol;
        std::string answer;
    };
    const Case cases[] = {
        {"chat", answerStart + "Sec-WebSocket-Protocol: chat\r\n\r\n"},
        {"", answerStart + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol);
        std::shared_ptr<ScriptedSocket> socket;
        std::shared_ptr<WebSocket> webSocket;
        const std::string message = "first frame";
        // Accepting and sending happen in one reactor task, so the frame is handed over without
        // waiting for the answer to be written. The connection object dies with the task, which
        // shows that the WebSocket can do without it.
        reactor.runSync([&] {
            socket = std::make_shared<ScriptedSocket>(reactor.reactor());
            ScriptedConnection connection(socket, validHead());
            webSocket = acceptWebSocketUpgrade(connection, connection, reactor.reactor(), random,
                                               sectionOf(c.protocol));
            ASSERT_NE(webSocket, nullptr);
            EXPECT_EQ(connection.detaches, 1);
            webSocket->startMessage(websocket::Text);
            const ConstBuffer region{message.data(), message.size()};
            webSocket->send(&region, 1, true, {});
        });
        // A server's frames are not masked, so the bytes are fixed whatever the random source
        // gives: 0x81, 0x0B for 11 bytes, then the text.
        const std::string expected = c.answer + testing::encodeFrame(1, message);
        std::string written;
        // The socket is read on the reactor thread, where it is written. The result of the wait is
        // not used, because after a timeout the comparison below shows which bytes did arrive.
        testing::waitUntil([&] {
            reactor.runSync([&] { written = socket->written(); });
            return written.size() >= expected.size();
        });
        EXPECT_EQ(written, expected);
        // Released on the reactor thread, like its other uses, before the next case builds a new
        // one.
        reactor.runSync([&] { webSocket.reset(); });
    }
}

TEST_F(AcceptTest, ConnectionWithoutSocketGivesNoWebSocket) {
    reactor.runSync([&] {
        const auto socket = std::make_shared<ScriptedSocket>(reactor.reactor());
        ScriptedConnection connection(socket, validHead());
        // Takes the socket away first, so the detach inside acceptWebSocketUpgrade finds none. The
        // test's own pointer still allows a look at what was written.
        connection.detachSocket();
        EXPECT_EQ(acceptWebSocketUpgrade(connection, connection, reactor.reactor(), random,
                                         StringSection()),
                  nullptr);
        EXPECT_EQ(socket->written(), "");
    });
}

TEST_F(AcceptTest, RequestWithoutKeyIsRefusedBeforeTheSocketIsTaken) {
    reactor.runSync([&] {
        // The head lacks a Connection field too, but the accept step looks only for the key, so
        // the exception is about that.
        ScriptedConnection connection(
            std::make_shared<ScriptedSocket>(reactor.reactor()),
            requestHead("GET", "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"));
        try {
            acceptWebSocketUpgrade(connection, connection, reactor.reactor(), random,
                                   StringSection());
            // Not fatal, so the detach count below is checked as well.
            ADD_FAILURE() << "accepted";
        } catch (const std::logic_error& error) {
            EXPECT_STREQ(error.what(), "Missing Sec-WebSocket-Key header field");
        }
        // Zero shows that the exception came before the connection was asked for its socket.
        EXPECT_EQ(connection.detaches, 0);
    });
}

// The refusals as a client over TCP sees them, from the server front that sends
// the answer the check describes.
TEST(ServerUpgradeOverTcpTest, RefusedRequestsGetTheirAnswerOnTheWire) {
    // Declared before the server, which uses it, and so destroyed after it.
    testing::ReactorThread reactor;
    testing::UpgradeServer server(reactor, [](testing::AcceptedRequest& request) {
        WebResponseInfo answer;
        // A false result alone does not mean there is something to send: for a request that is no
        // handshake the answer stays unfilled. The valid head marks a real refusal.
        if (!checkWebSocketUpgradeRequest(request.headers(), answer) && answer.headers.isValid()) {
            request.sendAnswer(answer);
        }
    });
    struct Case {
        std::string request;
        std::string answer;
    };
    const std::string upgrade = std::string("Upgrade: websocket\r\nConnection: Upgrade\r\n");
    const std::string key = std::string("Sec-WebSocket-Key: ") + kRfcKey + "\r\n";
    const Case cases[] = {
        {requestHead("GET", upgrade + key + "Sec-WebSocket-Version: 8\r\n"),
         "HTTP/1.1 426 Upgrade Required\r\nContent-Type: text/plain\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n"},
        {requestHead("GET", upgrade + "Sec-WebSocket-Version: 13\r\n"),
         "HTTP/1.1 400 Bad Request\r\n\r\nMissing Sec-WebSocket-Key header field"},
        {requestHead("PUT", upgrade + key + "Sec-WebSocket-Version: 13\r\n"),
         "HTTP/1.1 400 Bad Request\r\n\r\nWebSocket upgrade request must use GET method"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // Each case opens a connection of its own, so a refusal cannot affect the next request.
        AsioSocketFactory factory(reactor.reactor());
        testing::SyncSocket client(reactor, factory.createSocket(inet::IPv4, inet::Stream, 0));
        ASSERT_TRUE(client.connect(SocketAddress(inet::IPv4, "127.0.0.1", server.port())));
        ASSERT_EQ(client.send(c.request).second, 0);
        // Asks for as many bytes as the expected answer has; a shorter or different answer then
        // fails the comparison.
        const testing::SyncSocket::Received received = client.receiveAll(c.answer.size());
        EXPECT_EQ(received.bytes, c.answer);
    }
}

}  // namespace
}  // namespace quorvel
