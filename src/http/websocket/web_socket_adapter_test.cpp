/*
 * Exercises the adapter over a real HttpWebSocket whose bytes come from a scripted socket. Tests
 * feed encoded frames, call run() to let the reactor deliver completions, and then inspect the
 * recorder objects or the bytes written. The recorders are bound by address, so each must outlive
 * the operation it watches. A stub WebSocket without a base socket covers the detached case.
 */
#include "http/websocket/web_socket_adapter.h"

#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "foundation/base/pseudo_random_source.h"
#include "foundation/net/testing/scripted_socket.h"
#include "foundation/reactor/asio_reactor.h"
#include "http/websocket/http_web_socket.h"
#include "tests/support/websocket_test_frames.h"

namespace quorvel {
namespace {

using testing::decodeFrames;
using testing::encodeFrame;
using testing::ScriptedSocket;

// Records the last completion and how many came. The error starts at -1, so a completion with
// error 0 can be told from none at all.
struct Received {
    int calls = 0;
    size_t bytes = 0;
    int error = -1;
    bool endOfStream = false;
    void onReceived(size_t count, int receiveError, bool end) {
        ++calls;
        bytes = count;
        error = receiveError;
        endOfStream = end;
    }
    AsyncSocket::ReceiveHandler handler() { return makeDelegate<&Received::onReceived>(this); }
};

// The send counterpart of Received; the byte count is ignored because these tests check the
// written frames instead.
struct Sent {
    int calls = 0;
    int error = -1;
    void onSent(size_t, int sendError) {
        ++calls;
        error = sendError;
    }
    AsyncSocket::SendHandler handler() { return makeDelegate<&Sent::onSent>(this); }
};

// Builds a fresh connection for each test. The same ScriptedSocket sits under the WebSocket, so a
// test can play the peer through `socket` while it drives `adapter`.
class WebSocketAdapterTest : public ::testing::Test {
protected:
    WebSocketAdapterTest() {
        webSocket = std::make_shared<HttpWebSocket>(reactor, socket,
                                                    std::make_shared<PseudoRandomSource>(), true);
        adapter = std::make_shared<WebSocketAdapter>(webSocket);
    }

    // Completions are not delivered inside the starting call, so expectations on a recorder belong
    // after this.
    void run() { testing::runUntilIdle(*reactor); }

    std::shared_ptr<AsioReactor> reactor = std::make_shared<AsioReactor>();
    std::shared_ptr<ScriptedSocket> socket = std::make_shared<ScriptedSocket>(reactor);
    std::shared_ptr<HttpWebSocket> webSocket;
    std::shared_ptr<WebSocketAdapter> adapter;
};

TEST_F(WebSocketAdapterTest, EachSendIsOneSingleFrameBinaryMessage) {
    for (const char* text : {"first", "second"}) {
        Sent sent;
        const ConstBuffer buffer{text, std::strlen(text)};
        adapter->send(&buffer, 1, sent.handler());
        // Must run inside the loop: the WebSocket takes one send at a time, and `sent` goes out of
        // scope at the end of the pass.
        run();
        EXPECT_EQ(sent.calls, 1);
        EXPECT_EQ(sent.error, 0);
    }
    std::string written = socket->takeWritten();
    const auto frames = decodeFrames(written);
    ASSERT_EQ(frames.size(), 2u);
    for (const auto& frame : frames) {
        // Opcode 2 is a binary message in RFC 6455, and a set fin bit means that no continuation
        // follows.
        EXPECT_EQ(frame.opcode, 2);
        EXPECT_TRUE(frame.fin);
    }
    EXPECT_EQ(frames[0].payload, "first");
    EXPECT_EQ(frames[1].payload, "second");
}

TEST_F(WebSocketAdapterTest, CompleteFillGathersAcrossFramesAndKeepsTheRest) {
    char head[3];
    char tail[7];
    const MutableBuffer buffers[] = {{head, sizeof head}, {tail, sizeof tail}};
    Received first;
    adapter->receive(buffers, 2, true, first.handler());
    // The read wants 3 + 7 = 10 bytes. The first frame brings 4, which ends 1 byte into `tail`;
    // the second brings 8, of which 6 are used and "kl" remains. The frames differ in type, binary
    // then text, to show that the stream ignores it.
    socket->feed(encodeFrame(2, "abcd", true, true));
    socket->feed(encodeFrame(1, "efghijkl", true, true));
    run();
    ASSERT_EQ(first.calls, 1);
    EXPECT_EQ(first.bytes, 10u);
    EXPECT_EQ(first.error, 0);
    EXPECT_EQ(std::string(head, 3) + std::string(tail, 7), "abcdefghij");

    char rest[10];
    const MutableBuffer restBuffer{rest, sizeof rest};
    Received second;
    // Nothing new is fed here, so the 2 bytes can only come from the payload kept after the first
    // read.
    adapter->receive(&restBuffer, 1, false, second.handler());
    run();
    ASSERT_EQ(second.calls, 1);
    EXPECT_EQ(std::string(rest, second.bytes), "kl");
}

TEST_F(WebSocketAdapterTest, ReadWithoutCompleteFillTakesWhatOneFrameBrings) {
    char buffer[100];
    const MutableBuffer region{buffer, sizeof buffer};
    Received received;
    adapter->receive(&region, 1, false, received.handler());
    socket->feed(encodeFrame(2, "four"));
    run();
    // 4 of 100 bytes are enough to complete, since completeFill is false.
    ASSERT_EQ(received.calls, 1);
    EXPECT_EQ(received.bytes, 4u);
}

TEST_F(WebSocketAdapterTest, PeerCloseEndsThePendingReadAndLaterReadsAreRefused) {
    char buffer[100];
    const MutableBuffer region{buffer, sizeof buffer};
    Received received;
    adapter->receive(&region, 1, true, received.handler());
    socket->feed(encodeFrame(2, "part"));
    // Opcode 8 is a close frame. It arrives while the read still waits for 96 of its 100 bytes.
    socket->feed(encodeFrame(8, ""));
    run();
    ASSERT_EQ(received.calls, 1);
    // The 4 bytes of "part" are not reported, because a close completes the read with a count of
    // 0.
    EXPECT_EQ(received.bytes, 0u);
    EXPECT_EQ(received.error, 0);
    EXPECT_TRUE(received.endOfStream);

    Received later;
    adapter->receive(&region, 1, false, later.handler());
    run();
    ASSERT_EQ(later.calls, 1);
    EXPECT_EQ(later.error, websocket::NotConnected);
    // End of stream is signalled once, to the read that was pending at the close; a later read
    // gets an error instead.
    EXPECT_FALSE(later.endOfStream);

    Sent sent;
    const ConstBuffer out{"x", 1};
    adapter->send(&out, 1, sent.handler());
    run();
    EXPECT_EQ(sent.error, websocket::NotConnected);
}

TEST_F(WebSocketAdapterTest, CancelledReadNeverCompletes) {
    char buffer[100];
    const MutableBuffer region{buffer, sizeof buffer};
    Received received;
    adapter->receive(&region, 1, true, received.handler());
    socket->feed(encodeFrame(2, "some"));
    // Cancelling before run() means the first frame has not been reported yet, and the second is
    // fed afterwards, so neither may reach the handler.
    adapter->cancel();
    EXPECT_GE(socket->cancelCount(), 1);
    socket->feed(encodeFrame(2, "more"));
    run();
    EXPECT_EQ(received.calls, 0);
}

TEST_F(WebSocketAdapterTest, SocketOperationsWithoutMeaningThrow) {
    const SocketAddress address(inet::IPv4, "127.0.0.1", 80);
    // Compares the message text too, so that each operation is shown to name itself. The null and
    // empty arguments below are never looked at, because the adapter throws first.
    const auto expectLogicError = [](const std::function<void()>& call, const char* text) {
        try {
            call();
            ADD_FAILURE() << "no exception, expected " << text;
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), text);
        }
    };
    expectLogicError([&] { adapter->bind(address); }, "bind not supported for WebSockets");
    expectLogicError([&] { adapter->connect(address, {}); },
                     "connect not supported for WebSockets");
    expectLogicError([&] { adapter->sendTo(address, nullptr, 0); },
                     "sendTo not supported for WebSockets");
    expectLogicError([&] { adapter->receiveFrom(nullptr, 0, {}); },
                     "receiveFrom not supported for WebSockets");
    // Unlike the calls above, address queries are passed on to the base socket.
    EXPECT_EQ(adapter->localAddress(), socket->localAddress());
    EXPECT_EQ(adapter->remoteAddress(), socket->remoteAddress());
}

// A WebSocket whose socket is already gone.
class DetachedWebSocket : public WebSocket {
public:
    void startMessage(websocket::MessageType) override {}
    void send(const ConstBuffer*, size_t, bool, const SendHandler&) override {}
    void receive(const MutableBuffer*, size_t, const ReceiveHandler&) override {}
    // The null result is what the detached test depends on; the empty overrides above only make
    // the class concrete.
    std::shared_ptr<AsyncSocket> baseSocket() override { return nullptr; }
};

TEST(WebSocketAdapterDetached, HasNoAddressesAndRefusesOptions) {
    WebSocketAdapter adapter(std::make_shared<DetachedWebSocket>());
    EXPECT_EQ(adapter.localAddress(), SocketAddress());
    EXPECT_EQ(adapter.remoteAddress(), SocketAddress());
    EXPECT_EQ(adapter.transportAddress(), SocketAddress());
    int value = 1;
    EXPECT_THROW(adapter.setSockOpt(1, 1, &value, sizeof value), std::logic_error);
    EXPECT_THROW(adapter.getSockOpt(1, 1, &value, sizeof value), std::logic_error);
    // Neither call may throw without a socket: cancel() just drops the handler and attach() does
    // nothing with the object.
    adapter.cancel();
    adapter.attach(std::make_shared<int>(0));
}

}  // namespace
}  // namespace quorvel
