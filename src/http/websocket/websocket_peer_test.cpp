// The WebSocket against independent implementations on loopback: the npm ws package
// and python3-websockets, reached over a real TCP socket upgraded by hand.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/base/pseudo_random_source.h"
#include "http/testing/websocket_messages.h"
#include "http/testing/websocket_test_peer.h"
#include "http/websocket/http_web_socket.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/wait.h"
#include "tests/support/websocket_test_frames.h"

namespace quorvel {
namespace {

using testing::WebSocketEchoPeer;
using testing::WebSocketPeerKind;

using testing::Message;
using testing::MessageCollector;
using testing::MessageSender;

// Runs one HttpWebSocket as the client end against an echo peer of the kind given by the
// parameter. The collector gathers what arrives and the sender feeds what goes out. Both work on
// the reactor thread while the test body waits on their counters.
class WebSocketPeerTest : public ::testing::TestWithParam<WebSocketPeerKind> {
protected:
    void SetUp() override {
        const std::string missing = WebSocketEchoPeer::missing(GetParam());
        if (!missing.empty()) {
            // Where peers are required, a missing one fails the test instead of skipping it. Both
            // macros return from SetUp, so `peer` and `webSocket` stay null and the test body does
            // not run.
            if (testing::peersRequired()) {
                FAIL() << "WebSocket peer needs " << missing;
            }
            GTEST_SKIP() << "*** SKIPPED: WebSocket peer " << WebSocketEchoPeer::name(GetParam())
                         << " needs " << missing << " (install it with tools/install-deps.sh)";
        }
        peer = std::make_unique<WebSocketEchoPeer>(GetParam());
        testing::UpgradedConnection connection = testing::upgradeToWebSocket(reactor, peer->port());
        reactor.runSync([&] {
            const auto* readAhead = reinterpret_cast<const uint8_t*>(connection.readAhead.data());
            // `false` makes this the client end. Bytes that were read along with the upgrade
            // answer already belong to the frame stream, so they are handed over; dropping them
            // would lose the start of a frame.
            webSocket = std::make_shared<HttpWebSocket>(
                reactor.reactor(), connection.socket, std::make_shared<PseudoRandomSource>(), false,
                std::span(readAhead, connection.readAhead.size()));
            collector.start(*webSocket);
        });
    }

    // Runs after a skipped or failed SetUp too, where resetting the null pointers does nothing.
    // The sender was built on *webSocket and therefore goes first.
    void TearDown() override {
        reactor.runSync([&] {
            sender.reset();
            webSocket.reset();
        });
    }

    // Returns once sending has started, not when it is done; tests wait on the collector or the
    // sender. A further call replaces the previous sender.
    void send(std::vector<Message> messages) {
        reactor.runSync([&] {
            sender = std::make_unique<MessageSender>(*webSocket, std::move(messages));
            sender->start();
        });
    }

    // Declared first so that it is destroyed last, after the members that use its thread.
    testing::ReactorThread reactor;
    std::unique_ptr<WebSocketEchoPeer> peer;
    std::shared_ptr<HttpWebSocket> webSocket;
    MessageCollector collector;
    std::unique_ptr<MessageSender> sender;
};

TEST_P(WebSocketPeerTest, EchoesMessagesAroundEveryLengthFormIntact) {
    std::vector<Message> messages;
    // 0 to 125 fit the 7-bit length, 126 and 65535 take the 16-bit form, 65536 and 300000 the
    // 64-bit one.
    for (size_t size : {0u, 1u, 125u, 126u, 65535u, 65536u, 300000u}) {
        messages.push_back(
            {websocket::Binary, testing::patternBytes(size, static_cast<unsigned>(size))});
    }
    messages.push_back({websocket::Text, "h\xc3\xa9llo"});
    const size_t total = messages.size();
    send(messages);
    // A close ends the wait as well, so a broken connection is reported with its error at once
    // instead of after ten seconds.
    ASSERT_TRUE(testing::waitUntil([&] { return collector.count() == total || collector.closed(); },
                                   std::chrono::seconds(10)));
    ASSERT_FALSE(collector.closed()) << "closed with error " << collector.closeError();
    const std::vector<Message> echoed = collector.messages();
    for (size_t i = 0; i < total; ++i) {
        EXPECT_EQ(echoed[i].type, messages[i].type) << "message " << i;
        // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not up to 300000
        // bytes of content.
        EXPECT_TRUE(echoed[i].data == messages[i].data)
            << "message " << i << " of " << messages[i].data.size() << " bytes came back as "
            << echoed[i].data.size() << " bytes";
    }
    EXPECT_EQ(sender->failures(), 0);
}

TEST_P(WebSocketPeerTest, FragmentedMessageWithAPingBetweenIsAssembledAndThePingAnswered) {
    const std::string body = testing::patternBytes(3000);
    std::string text;
    for (char c : body) {
        // Maps each byte to a letter, which keeps the text valid UTF-8: byte 200 gives 200 % 26 =
        // 18, an 's'. Without the unsigned cast a negative char could give a negative remainder
        // and fall outside a to z.
        text += static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
    }
    send({{websocket::Text, "fragment:" + text}});
    ASSERT_TRUE(testing::waitUntil([&] { return collector.count() == 2 || collector.closed(); }));
    const std::vector<Message> received = collector.messages();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].type, websocket::Text);
    EXPECT_TRUE(received[0].data == text);
    // The peer's own report that the pong reached it with the ping's payload, "between".
    EXPECT_EQ(received[1].data, "pong:between");
}

TEST_P(WebSocketPeerTest, PeerClosingIsAnsweredAndEndsThePendingRead) {
    send({{websocket::Text, "close-me"}});
    ASSERT_TRUE(testing::waitUntil([&] { return collector.closed(); }));
    EXPECT_EQ(collector.closeError(), 0)
        << "the close frame, not the end of the stream, ended the read";

    // -1 means that no callback has come yet. A read started after the close must still complete,
    // with NotConnected, rather than hang.
    std::atomic<int> error{-1};
    struct Probe {
        std::atomic<int>* error;
        void onReceived(size_t, websocket::MessageType, bool, int e, bool) { *error = e; }
    } probe{&error};
    char buffer[8];
    reactor.runSync([&] {
        const MutableBuffer region{buffer, sizeof buffer};
        webSocket->receive(&region, 1, makeDelegate<&Probe::onReceived>(&probe));
    });
    ASSERT_TRUE(testing::waitUntil([&] { return error != -1; }));
    EXPECT_EQ(error, websocket::NotConnected);

    // The owner ends the connection by releasing it; the peer then sees the close
    // complete. Our answer carries no status code, which the peer reads as 1005.
    reactor.runSync([&] { webSocket.reset(); });
    ASSERT_TRUE(testing::waitUntil([&] { return !peer->report().empty(); }));
    EXPECT_EQ(peer->report(), "closed 1005\n");
}

TEST_P(WebSocketPeerTest, PausedReaderCatchesUpWithoutLoss) {
    reactor.runSync([&] { collector.pause(); });
    std::vector<Message> messages;
    // 48 messages of 65536 to 65583 bytes, about 3 MB, are sent while the reader takes nothing.
    // Each has its own size, so a lost or swapped message shows in the comparison.
    for (unsigned i = 0; i < 48; ++i) {
        messages.push_back({websocket::Binary, testing::patternBytes(65536 + i, i)});
    }
    send(messages);
    ASSERT_TRUE(
        testing::waitUntil([&] { return sender->completed() == 48; }, std::chrono::seconds(10)));
    reactor.runSync([&] { collector.resume(); });
    // Accepts more than 48 so that a surplus message reaches the exact size check below and fails
    // there.
    ASSERT_TRUE(testing::waitUntil([&] { return collector.count() >= 48 || collector.closed(); },
                                   std::chrono::seconds(10)));
    const std::vector<Message> echoed = collector.messages();
    ASSERT_EQ(echoed.size(), 48u);
    for (size_t i = 0; i < echoed.size(); ++i) {
        EXPECT_TRUE(echoed[i].data == messages[i].data) << "message " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, WebSocketPeerTest,
                         ::testing::Values(WebSocketPeerKind::NodeWs,
                                           WebSocketPeerKind::PythonWebsockets),
                         [](const ::testing::TestParamInfo<WebSocketPeerKind>& param) {
                             // Names the instances by peer, as in
                             // "PausedReaderCatchesUpWithoutLoss/NodeWs", where googletest would
                             // otherwise append an index. Such names may hold only letters, digits
                             // and underscores.
                             return std::string(param.param == WebSocketPeerKind::NodeWs
                                                    ? "NodeWs"
                                                    : "PythonWebsockets");
                         });

}  // namespace
}  // namespace quorvel
