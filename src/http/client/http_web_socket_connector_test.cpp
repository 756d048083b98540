/*
 * Tests the client WebSocket handshake over loopback connections, from the request head on the
 * wire to the messages that follow. The fixture's connect builds a connector on the reactor thread
 * and waits on the test thread until onConnected has stored the result and raised a counter. Most
 * tests answer from a scripted server that reads the key out of the request head, while the last
 * one runs against the server-side upgrade code. Connector and WebSocket belong to the reactor
 * thread, so they are created, used and released through runSync, and a test that connects
 * repeatedly must zero the counter before each attempt.
 */
#include "http/client/http_web_socket_connector.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/base/pseudo_random_source.h"
#include "foundation/log/logger.h"
#include "http/message/base64.h"
#include "http/message/section_of.h"
#include "http/message/uri.h"
#include "http/message/web_response.h"
#include "http/testing/client_harness.h"
#include "http/testing/counting_random_source.h"
#include "http/testing/upgrade_server.h"
#include "http/testing/websocket_messages.h"
#include "http/websocket/http_web_socket.h"
#include "http/websocket/websocket_handshake.h"
#include "http/websocket/websocket_server_upgrade.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/wait.h"
#include "tests/support/websocket_test_frames.h"

namespace quorvel {
namespace {

using testing::Message;
using testing::ScriptedHttpServer;

using testing::CountingRandomSource;

// Cuts the key out of a raw request head, or returns an empty string when the field is missing.
// The field name with its colon and space is 19 characters long: found at 100, the value starts at
// 119, and with the line end at 143 its length is 143 - 100 - 19 = 24.
std::string keyOf(const std::string& head) {
    const std::string field = "Sec-WebSocket-Key: ";
    const size_t at = head.find(field);
    if (at == std::string::npos) {
        return {};
    }
    return head.substr(at + field.size(), head.find("\r\n", at) - at - field.size());
}

// One connection attempt driven from the test thread.
class ConnectorTest : public ::testing::Test {
protected:
    ~ConnectorTest() override {
        // The fixture's last references go away on the reactor thread, as the connector requires.
        // The harness is still whole here, because members are destroyed only after this body has
        // run.
        harness.thread.runSync([this] {
            webSocket.reset();
            connector.reset();
        });
    }

    // Connects to `url`; false when the handler was not called in time.
    bool connect(const std::string& url, std::shared_ptr<RandomSource> random = nullptr) {
        if (!random) {
            random = std::make_shared<PseudoRandomSource>();
        }
        // Capturing locals by reference works because runSync returns only after the lambda has
        // run.
        harness.thread.runSync([&] {
            connector = std::make_shared<HttpWebSocketConnector>(harness.thread.reactor(),
                                                                 harness.client, random, Uri(url));
            connector->connect(makeDelegate<&ConnectorTest::onConnected>(this));
        });
        // True means only that the handler was called, so a refused handshake also gives true,
        // with webSocket left empty. A count left over from an earlier attempt would end the wait
        // at once.
        return testing::waitUntil([&] { return handlerCalls.load() > 0; },
                                  std::chrono::seconds(10));
    }

    void onConnected(const std::shared_ptr<WebSocket>& result) {
        // Stored before the counter goes up: the test thread reads webSocket only after it has
        // seen the atomic count change, and so finds the finished value.
        webSocket = result;
        ++handlerCalls;
    }

    // Collects messages on the reactor thread until `count` arrived.
    std::vector<Message> collect(size_t count) {
        harness.thread.runSync([&] { collector.start(*webSocket); });
        // A closed connection ends the wait too, so the result can hold fewer than `count`
        // messages, and callers check the size before they index it.
        testing::waitUntil([&] { return collector.count() >= count || collector.closed(); },
                           std::chrono::seconds(10));
        return collector.messages();
    }

    testing::ClientHarness harness;
    std::shared_ptr<HttpWebSocketConnector> connector;
    std::shared_ptr<WebSocket> webSocket;
    std::atomic<int> handlerCalls{0};
    testing::MessageCollector collector;
};

// Each row runs a whole handshake against a server of its own and checks the outcome, the
// sub-protocol and, for refusals, the log line.
TEST_F(ConnectorTest, ChecksTheAnswerToTheHandshake) {
    struct Case {
        const char* name;
        // Builds the answer to the key the request carried.
        std::function<std::string(const std::string& key)> answer;
        bool connects;
        // The log line of a refusal, with "%k" for the expected accept value.
        std::string logLine;
        std::string protocol;
    };
    using FieldsFor = std::function<std::string(const std::string& key)>;
    const auto answer101 = [](const std::string& upgrade, const std::string& connection,
                              const FieldsFor& extra) -> FieldsFor {
        // The returned function runs after the arguments of answer101 are gone, hence the capture
        // by value. The final line break closes the head, so what `extra` returns must be empty or
        // end in a line break itself.
        return [=](const std::string& key) {
            return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: " + upgrade +
                   "\r\nConnection: " + connection + "\r\n" + extra(key) + "\r\n";
        };
    };
    const auto goodAccept = [](const std::string& key) {
        return "Sec-WebSocket-Accept: " + websocket::acceptValue(sectionOf(key)) + "\r\n";
    };
    const auto noAccept = [](const std::string&) { return std::string(); };
    const auto lowerCaseAccept = [](const std::string& key) {
        std::string value = websocket::acceptValue(sectionOf(key));
        for (char& c : value) {
            // Base64 distinguishes letter case, so the lowered text stands for other bytes and
            // must be refused. The cast to unsigned char is needed because std::tolower is
            // undefined for negative values other than EOF.
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return "Sec-WebSocket-Accept: " + value + "\r\n";
    };
    // The rows come in near pairs. "keep-alive, Upgrade" holds the wanted token in a list, while
    // "upgrade-insecure" merely begins with it, and "websocket2" does the same for the Upgrade
    // value. A bad Connection field gives the same log line as a bad Upgrade field.
    const Case cases[] = {
        {"plain", answer101("websocket", "Upgrade", goodAccept), true, "", ""},
        {"other letter case and token list",
         answer101("WebSocket", "keep-alive, Upgrade", goodAccept), true, "", ""},
        {"sub-protocol",
         answer101("websocket", "Upgrade",
                   [&](const std::string& key) {
                       return goodAccept(key) + "Sec-WebSocket-Protocol: chat\r\n";
                   }),
         true, "", "chat"},
        {"accept in another letter case", answer101("websocket", "Upgrade", lowerCaseAccept), false,
         "failed; Web-Socket-Accept wrong. Expected %k, got ", ""},
        {"no accept", answer101("websocket", "Upgrade", noAccept), false,
         "failed; Web-Socket-Accept field not present", ""},
        {"longer upgrade value", answer101("websocket2", "Upgrade", goodAccept), false,
         "failed; upgrade header not found", ""},
        {"connection token that only starts with upgrade",
         answer101("websocket", "upgrade-insecure", goodAccept), false,
         "failed; upgrade header not found", ""},
        {"200", [](const std::string&) { return ScriptedHttpServer::response("200 OK", "hello"); },
         false, "failed with status 200 OK", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is shared by all rows, so without this the second row would not wait for its
        // own handler call.
        handlerCalls = 0;
        ScriptedHttpServer server([&](const ScriptedHttpServer::Request& request, int) {
            return ScriptedHttpServer::Reply{{c.answer(keyOf(request.head))}};
        });
        testing::LogCapture log("websocketclient");
        const std::string url = "ws://" + server.authority() + "/ws/ryxserver";
        ASSERT_TRUE(connect(url));
        std::string expectedKey;
        std::string protocol;
        harness.thread.runSync([&] {
            EXPECT_EQ(webSocket != nullptr, c.connects);
            protocol = connector->protocol();
        });
        EXPECT_EQ(protocol, c.protocol);
        const std::vector<ScriptedHttpServer::Request> requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        if (!c.logLine.empty()) {
            std::string line = "Websocket connection to " + url + " " + c.logLine;
            const size_t at = line.find("%k");
            if (at != std::string::npos) {
                // The key differs from run to run, so the expected accept value can be filled in
                // only now, from the request the server recorded.
                line.replace(at, 2, websocket::acceptValue(sectionOf(keyOf(requests[0].head))));
            }
            const std::vector<std::string> texts = log.texts();
            ASSERT_EQ(texts.size(), 1u);
            // rfind with position 0 matches at the start only, which makes this a prefix test.
            // What follows the prefix, such as the accept value received, is left open.
            EXPECT_EQ(texts[0].rfind(line, 0), 0u) << texts[0];
        }
        EXPECT_EQ(handlerCalls.load(), 1);
        // Released on the reactor thread before this row's server goes out of scope and the next
        // row assigns new objects.
        harness.thread.runSync([&] {
            webSocket.reset();
            connector.reset();
        });
    }
}

// The counting source makes the key predictable, so the request head can be compared literally. A
// 404 is enough as an answer, because connect returns true for a refusal too and only the request
// matters here.
TEST_F(ConnectorTest, SendsAFreshKeyFromTheRandomSourceWithTheHandshakeFields) {
    ScriptedHttpServer server([](const ScriptedHttpServer::Request&, int) {
        return ScriptedHttpServer::Reply{{ScriptedHttpServer::response("404 Not Found", "")}};
    });
    ASSERT_TRUE(connect("ws://" + server.authority() + "/ws/ryxserver?x=1",
                        std::make_shared<CountingRandomSource>()));
    const std::vector<ScriptedHttpServer::Request> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const unsigned char drawn[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::string key = base64Encode(std::span<const unsigned char>(drawn));
    // 16 bytes are five groups of three and one byte over: the groups give 20 characters, and the
    // last byte gives two more and "==". The padding therefore starts at index 22.
    EXPECT_EQ(key.size(), 24u);
    EXPECT_EQ(key.substr(22), "==");
    const std::string& head = requests[0].head;
    EXPECT_EQ(head.rfind("GET /ws/ryxserver?x=1 HTTP/1.1\r\n", 0), 0u) << head;
    // Searching for the four fields as one string pins their order and adjacency as well as their
    // values.
    EXPECT_NE(head.find("Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: " + key +
                        "\r\nSec-WebSocket-Version: 13\r\n"),
              std::string::npos)
        << head;
    // The GET is sent with a null body of size 0, and this checks that no length is announced for
    // it.
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
}

TEST_F(ConnectorTest, BytesSentRightAfterTheAnswerAreTheFirstMessages) {
    ScriptedHttpServer server([](const ScriptedHttpServer::Request& request, int) {
        // The answer and both frames form one piece of the reply, so the client may read frame
        // bytes together with the head. Those must reach the WebSocket ahead of anything read
        // later. At 3000 bytes the second frame exceeds the 125 that fit the short length form, so
        // its length takes the 16-bit field.
        return ScriptedHttpServer::Reply{
            {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: " +
             websocket::acceptValue(sectionOf(keyOf(request.head))) + "\r\n\r\n" +
             testing::encodeFrame(1, "early") + testing::encodeFrame(2, std::string(3000, 'b'))}};
    });
    ASSERT_TRUE(connect("ws://" + server.authority() + "/"));
    ASSERT_NE(webSocket, nullptr);
    // Collecting begins only after connect has returned, so the early bytes have to be kept until
    // then.
    const std::vector<Message> messages = collect(2);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].type, websocket::Text);
    EXPECT_EQ(messages[0].data, "early");
    EXPECT_EQ(messages[1].type, websocket::Binary);
    EXPECT_EQ(messages[1].data, std::string(3000, 'b'));
}

TEST_F(ConnectorTest, RequestErrorGivesTheHandlerAnEmptyPointer) {
    testing::LogCapture log("websocketclient");
    // No server is started on this port, so the TCP connect itself fails and the path through
    // onError is taken.
    const std::string url =
        "ws://127.0.0.1:" + std::to_string(testing::freePort(testing::Transport::Tcp)) + "/";
    ASSERT_TRUE(connect(url));
    EXPECT_EQ(webSocket, nullptr);
    EXPECT_TRUE(log.contains("Websocket connection to " + url + " failed with error ConnectFailed"))
        << ::testing::PrintToString(log.texts());
    EXPECT_EQ(handlerCalls.load(), 1);
}

TEST_F(ConnectorTest, LogLinesCarryNeitherUrlSecretsNorTheHandshakeKeys) {
    // The accept value is wrong, so that the refusal is logged.
    ScriptedHttpServer server([](const ScriptedHttpServer::Request&, int) {
        return ScriptedHttpServer::Reply{
            {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: wrong\r\n\r\n"}};
    });
    const std::string closedPort =
        "127.0.0.1:" + std::to_string(testing::freePort(testing::Transport::Tcp));
    struct Case {
        std::string url;
        std::string shown;
        // Head dumps: the request and the answer, or none without a server.
        size_t dumps;
        // Why it failed: with user information too, at the host's port, not its name.
        std::string failure;
    };
    // The shown form keeps parameter names and drops their values: "token=SECRET1&x" becomes
    // "token=&x", where x had no value to lose. User information disappears together with its "@".
    // The last row fails before a request is sent, so it expects no head dumps.
    const Case cases[] = {
        {"ws://" + server.authority() + "/ws?token=SECRET1&x",
         "ws://" + server.authority() + "/ws?token=&x", 2, " failed; Web-Socket-Accept wrong"},
        {"ws://user:SECRET2@" + server.authority() + "/ws?k=SECRET3",
         "ws://" + server.authority() + "/ws?k=", 2, " failed; Web-Socket-Accept wrong"},
        {"ws://user:SECRET2@" + closedPort + "/ws?k=SECRET3", "ws://" + closedPort + "/ws?k=", 0,
         " failed with error ConnectFailed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        handlerCalls = 0;
        // The most detailed level brings out the head dumps, which are where a secret or key would
        // be most likely to show.
        log::setLogLevel(log::Spam);
        testing::LogCapture everything("");
        testing::LogCapture heads("httpmsg");
        testing::LogCapture lines("websocketclient");
        // A new counting source for each row yields the same known key, which the checks below can
        // then search for in the log.
        ASSERT_TRUE(connect(c.url, std::make_shared<CountingRandomSource>()));
        log::resetLogLevels();
        EXPECT_EQ(webSocket, nullptr);
        const unsigned char drawn[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        const std::string key = base64Encode(std::span<const unsigned char>(drawn));
        const std::string accept = websocket::acceptValue(sectionOf(key));
        const std::vector<std::string> texts = lines.texts();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts[0].rfind("Websocket connection to " + c.shown + c.failure, 0), 0u)
            << texts[0];
        for (const std::string& text : everything.texts()) {
            EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
            EXPECT_EQ(text.find(key), std::string::npos) << text;
        }
        // The refusal names the accept value it expected; the head dumps show neither.
        EXPECT_EQ(heads.texts().size(), c.dumps);
        for (const std::string& text : heads.texts()) {
            EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
            EXPECT_EQ(text.find(key), std::string::npos) << text;
            EXPECT_EQ(text.find(accept), std::string::npos) << text;
            // The field names must still appear, so the key and accept values are absent because
            // they are masked and not because the fields are left out.
            EXPECT_NE(text.find("Sec-WebSocket-"), std::string::npos) << text;
        }
        harness.thread.runSync([&] {
            webSocket.reset();
            connector.reset();
        });
    }
}

// The user part of the URL has to leave the address and arrive as an Authorization field, while
// Host names just the server and its port.
TEST_F(ConnectorTest, UserInformationGoesAsCredentialsToTheUrlsHost) {
    ScriptedHttpServer server([](const ScriptedHttpServer::Request& request, int) {
        return ScriptedHttpServer::Reply{
            {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: " +
             websocket::acceptValue(sectionOf(keyOf(request.head))) + "\r\n\r\n"}};
    });
    ASSERT_TRUE(connect("ws://us%20er:p%40ss:w@" + server.authority() + "/ws"));
    EXPECT_NE(webSocket, nullptr);
    const std::vector<ScriptedHttpServer::Request> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& head = requests[0].head;
    EXPECT_NE(head.find("\r\nHost: " + server.authority() + "\r\n"), std::string::npos) << head;
    // The first colon separates name and password, and both are percent-decoded: "us%20er" gives
    // "us er" and "p%40ss:w" gives "p@ss:w". The later colon belongs to the password.
    const std::string userPass = "us er:p@ss:w";
    EXPECT_NE(head.find("\r\nAuthorization: Basic " +
                        base64Encode(std::span<const char>(userPass.data(), userPass.size())) +
                        "\r\n"),
              std::string::npos)
        << head;
}

// Our client upgrade against our server-side upgrade over a real TCP connection.
TEST_F(ConnectorTest, ReachesTheServerSideUpgradeAndExchangesMessages) {
    // Declared before the server, whose handler refers to it, so that it is destroyed after the
    // server.
    std::vector<std::unique_ptr<testing::MessageEcho>> echoes;
    const auto random = std::make_shared<PseudoRandomSource>();
    testing::UpgradeServer server(harness.thread, [&](testing::AcceptedRequest& request) {
        WebResponseInfo answer;
        // When the check refuses the request, `answer` holds the reply to send and no echo is
        // created.
        if (!checkWebSocketUpgradeRequest(request.headers(), answer)) {
            request.sendAnswer(answer);
            return;
        }
        echoes.push_back(std::make_unique<testing::MessageEcho>());
        echoes.back()->start(acceptWebSocketUpgrade(request, request, harness.thread.reactor(),
                                                    random, sectionOf("chat")),
                             harness.thread.reactor());
    });
    ASSERT_TRUE(connect("ws://" + server.authority() + "/ws/ryxserver"));
    ASSERT_NE(webSocket, nullptr);
    std::string protocol;
    harness.thread.runSync([&] { protocol = connector->protocol(); });
    EXPECT_EQ(protocol, "chat");

    // The 200000 bytes are more than the 65535 a 16-bit frame length can express, and the empty
    // message must come back as a message of its own instead of vanishing.
    const std::vector<Message> sent = {{websocket::Text, "hello"},
                                       {websocket::Binary, testing::patternBytes(200000)},
                                       {websocket::Binary, ""}};
    std::unique_ptr<testing::MessageSender> sender;
    harness.thread.runSync([&] {
        sender = std::make_unique<testing::MessageSender>(*webSocket, sent);
        // Sending starts before the collector does, so echoes may arrive while nobody is reading
        // yet.
        sender->start();
    });
    const std::vector<Message> echoed = collect(sent.size());
    ASSERT_EQ(echoed.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(echoed[i].type, sent[i].type) << i;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 200000 bytes; the
        // index tells which message differed.
        EXPECT_TRUE(echoed[i].data == sent[i].data) << i;
    }
    // Both ends are released on the reactor thread while the server still exists. When `echoes`
    // itself is destroyed on the test thread, it is already empty.
    harness.thread.runSync([&] {
        webSocket.reset();
        sender.reset();
        echoes.clear();
    });
}

}  // namespace
}  // namespace quorvel
