/*
 * Checks HttpWebSocket's framing from the outside: a test plays the peer by feeding encoded frames
 * into a scripted socket, and compares the bytes or decoded frames the web socket writes back. The
 * fixture shares one reactor, one socket and one web socket. A test opens the web socket, starts a
 * Reader or a send, feeds input, and then runs the reactor, because completions are delivered
 * there and not inside the starting call. Tests that loop over roles or cases put a new socket in
 * place before opening again. One test uses a real TCP connection on the loopback interface
 * instead.
 */
#include "http/websocket/http_web_socket.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/base/pseudo_random_source.h"
#include "foundation/log/logger.h"
#include "foundation/net/asio_listener.h"
#include "foundation/net/asio_stream_socket.h"
#include "foundation/net/testing/scripted_socket.h"
#include "foundation/reactor/asio_reactor.h"
#include "http/testing/counting_random_source.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/websocket_test_frames.h"

namespace quorvel {
namespace {

using testing::decodeFrames;
using testing::encodeFrame;
using testing::patternBytes;
using testing::ScriptedSocket;
using testing::TestFrame;

using testing::CountingRandomSource;

// One completion as the handler saw it. The data is a copy of just the bytes that this read
// delivered, so results stay valid after the buffer is used again.
struct ReadResult {
    size_t bytes = 0;
    websocket::MessageType type = websocket::None;
    bool endOfMessage = false;
    int error = 0;
    bool closed = false;
    std::string data;
};

// Starts reads of a fixed size and records each completion; with `keepReading`, a
// completed data read starts the next one, as an owner assembling messages would.
class Reader {
public:
    // The size caps what one read can return. Tests choose it to be smaller than a frame to force
    // several reads, or larger to show that a read ends at a frame's end anyway.
    explicit Reader(size_t size, bool keepReading = false)
        : buffer_(size, '\0'), keepReading_(keepReading) {}

    // The region descriptor dies when this returns, while the read may complete much later. The
    // bytes land in buffer_ and the delegate holds this Reader's address, so the Reader must
    // neither move nor be destroyed while a read is pending.
    void start(WebSocket& webSocket) {
        webSocket_ = &webSocket;
        const MutableBuffer region{buffer_.data(), buffer_.size()};
        webSocket.receive(&region, 1, makeDelegate<&Reader::onReceived>(this));
    }

    std::vector<ReadResult> results;

    std::string joined() const {
        std::string all;
        for (const ReadResult& result : results) {
            all += result.data;
        }
        return all;
    }

private:
    void onReceived(size_t bytes, websocket::MessageType type, bool endOfMessage, int error,
                    bool closed) {
        // The data has to be copied out before the restart below, since the next read fills the
        // same buffer from its beginning.
        results.push_back({bytes, type, endOfMessage, error, closed, buffer_.substr(0, bytes)});
        // An error or a close ends the chain, so with keepReading the last result shows how the
        // connection ended. The restart happens inside the completion, so the web socket must
        // already accept a new receive at that point.
        if (keepReading_ && error == 0 && !closed) {
            start(*webSocket_);
        }
    }

    std::string buffer_;
    bool keepReading_;
    WebSocket* webSocket_ = nullptr;
};

// The error starts at -1, which keeps a send that never completed apart from one that succeeded
// with 0. The call count catches a completion that is delivered twice or, after a refused send, at
// all.
struct SendResult {
    int calls = 0;
    size_t bytes = 0;
    int error = -1;
    void onSent(size_t sent, int sendError) {
        ++calls;
        bytes = sent;
        error = sendError;
    }
    // The delegate points at this object, so a SendResult has to outlive the completion. Tests
    // that declare one inside a loop run the reactor before the iteration ends.
    WebSocket::SendHandler handler() { return makeDelegate<&SendResult::onSent>(this); }
};

class HttpWebSocketTest : public ::testing::Test {
protected:
    // Binds a new web socket to whatever socket the fixture holds now, so a test that wants a
    // fresh connection replaces the socket first. The initial bytes stand for data read from the
    // connection before the web socket existed, and are passed on as a view of the caller's
    // storage.
    void open(bool isServer, std::string_view initialBytes = {},
              std::shared_ptr<RandomSource> random = nullptr) {
        if (!random) {
            // The counting source makes masking keys predictable: the first client frame gets 01
            // 02 03 04, so tests can compare exact bytes. Tests that need keys to differ
            // unpredictably pass a pseudo-random source.
            random = std::make_shared<CountingRandomSource>();
        }
        const auto* bytes = reinterpret_cast<const uint8_t*>(initialBytes.data());
        webSocket = std::make_shared<HttpWebSocket>(reactor, socket, std::move(random), isServer,
                                                    std::span(bytes, initialBytes.size()));
    }

    // Checks placed before this call see the state as send or receive left it, and checks after it
    // see the outcome. Several tests rely on that difference to prove that a completion was not
    // run inside the starting call.
    void run() { testing::runUntilIdle(*reactor); }

    // Sends one frame, not necessarily a whole message. The caller must have called startMessage
    // before the first piece; later pieces follow without it until one is sent with endOfMessage
    // set.
    void sendMessage(websocket::MessageType type, std::string_view payload, SendResult& result,
                     bool endOfMessage = true) {
        const ConstBuffer buffer{payload.data(), payload.size()};
        webSocket->send(&buffer, 1, endOfMessage, result.handler());
    }

    // Output collects in pendingOutput_ between calls, so a frame cut off at the end of one call
    // can be finished by the next. Looping tests expect just the frames written since the previous
    // call, which relies on decodeFrames removing from the string what it has decoded.
    std::vector<TestFrame> writtenFrames() {
        pendingOutput_ += socket->takeWritten();
        return decodeFrames(pendingOutput_);
    }

    // The reactor has to be declared before the socket, because members are initialised in
    // declaration order and the socket's initialiser uses it. Destruction runs in reverse, so the
    // fixture's reference to the reactor goes last.
    std::shared_ptr<AsioReactor> reactor = std::make_shared<AsioReactor>();
    std::shared_ptr<ScriptedSocket> socket = std::make_shared<ScriptedSocket>(reactor);
    std::shared_ptr<HttpWebSocket> webSocket;

private:
    std::string pendingOutput_;
};

// Each byte becomes two digits and a space, and the last space is cut off, so the two bytes 81 and
// 03 give "81 03". Empty input is handled separately because size() - 1 would wrap around.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Iterating as unsigned char matters: a plain char may be signed, and a byte such as 0x81
    // would then shift to a negative index.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out.substr(0, out.empty() ? 0 : out.size() - 1);
}

// Sending.

TEST_F(HttpWebSocketTest, ServerSendsUnmaskedAndClientSendsMaskedWithKeysFromTheRandomSource) {
    open(true);
    SendResult sent;
    webSocket->startMessage(websocket::Text);
    sendMessage(websocket::Text, "abc", sent);
    run();
    // 81 is the FIN bit with opcode 1 for text, and 03 is the length with the mask bit clear, so
    // the payload follows as it is. The completion reports 3 bytes, which is the payload without
    // the header.
    EXPECT_EQ(hex(socket->takeWritten()), "81 03 61 62 63");
    EXPECT_EQ(sent.calls, 1);
    EXPECT_EQ(sent.bytes, 3u);
    EXPECT_EQ(sent.error, 0);

    // A new socket starts with no output, and open creates a new counting source, so the client's
    // key does not depend on what the server half sent.
    socket = std::make_shared<ScriptedSocket>(reactor);
    open(false);
    webSocket->startMessage(websocket::Text);
    sendMessage(websocket::Text, "abc", sent);
    run();
    // The counting source gave the key 01 02 03 04.
    EXPECT_EQ(hex(socket->takeWritten()), "81 83 01 02 03 04 60 60 60");
}

TEST_F(HttpWebSocketTest, EveryClientFrameGetsAFreshKey) {
    // The counting source would make the keys differ in a fixed pattern, so a pseudo-random one is
    // used here. The payload is the same each time, which leaves the key as the reason the frames
    // differ.
    open(false, {}, std::make_shared<PseudoRandomSource>());
    std::vector<std::string> keys;
    for (int i = 0; i < 3; ++i) {
        SendResult sent;
        webSocket->startMessage(websocket::Binary);
        sendMessage(websocket::Binary, "same payload", sent);
        run();
        const std::string frame = socket->takeWritten();
        ASSERT_GE(frame.size(), 6u);
        // The payload is 12 bytes, so the length fits in the second header byte and the key starts
        // directly at offset 2.
        keys.push_back(frame.substr(2, 4));
    }
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_NE(keys[1], keys[2]);
}

TEST_F(HttpWebSocketTest, PayloadLengthsUseTheirShortestFormAndRoundTrip) {
    struct Case {
        size_t size;
        std::string lengthBytes;
    };
    // The sizes sit on both sides of each change of form. Up to 125 the length is the byte itself;
    // 126 announces a 16-bit length and 127 a 64-bit one, both in network byte order. So 126 is
    // sent as 7e 00 7e, and 65536 is the first size to need eight length bytes.
    const Case cases[] = {
        {125, "7d"}, {126, "7e 00 7e"}, {65535, "7e ff ff"}, {65536, "7f 00 00 00 00 00 01 00 00"}};
    for (bool isServer : {true, false}) {
        for (const Case& c : cases) {
            socket = std::make_shared<ScriptedSocket>(reactor);
            open(isServer, {}, std::make_shared<PseudoRandomSource>());
            const std::string payload = patternBytes(c.size, static_cast<unsigned>(c.size));
            SendResult sent;
            webSocket->startMessage(websocket::Binary);
            sendMessage(websocket::Binary, payload, sent);
            run();
            std::string written = socket->takeWritten();
            // Each byte takes two digits and a separator, with no separator after the last. "7e 00
            // 7e" has 8 characters, so (8 + 1) / 3 gives 3 bytes; the 64-bit form has 26 and gives
            // 9.
            const size_t lengthFieldSize = (c.lengthBytes.size() + 1) / 3;
            std::string lengthField = hex(written.substr(1, lengthFieldSize));
            if (!isServer) {
                EXPECT_EQ(static_cast<unsigned char>(written[1]) & 0x80, 0x80);
                // A client sets the mask bit in the same byte as the short length. Clearing it
                // turns fe back into 7e, so one table of expected lengths serves both roles.
                lengthField = hex(std::string(1, static_cast<char>(written[1] & 0x7F)) +
                                  written.substr(2, lengthFieldSize - 1));
            }
            EXPECT_EQ(lengthField, c.lengthBytes) << c.size << (isServer ? " server" : " client");
            const std::vector<TestFrame> frames = decodeFrames(written);
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].masked, !isServer);
            // Comparing through EXPECT_TRUE keeps a failure from printing payloads of up to 65536
            // bytes; the size in the message is enough to identify the case.
            EXPECT_TRUE(frames[0].payload == payload) << c.size << " bytes did not round-trip";
            EXPECT_EQ(sent.bytes, c.size);
        }
    }
}

TEST_F(HttpWebSocketTest, MessageSentInPiecesGoesOutAsContinuationFrames) {
    open(true);
    webSocket->startMessage(websocket::Binary);
    for (int piece = 0; piece < 3; ++piece) {
        SendResult sent;
        // Only the third piece ends the message. Each pass runs the reactor before the next,
        // because a piece can be sent only after the one before it has completed.
        sendMessage(websocket::Binary, "part", sent, piece == 2);
        // The refused send shares the same SendResult, so the single call expected below also
        // shows that a throwing send does not complete its handler later.
        EXPECT_THROW(sendMessage(websocket::Binary, "again", sent), std::logic_error);
        run();
        EXPECT_EQ(sent.calls, 1);
    }
    const std::vector<TestFrame> frames = writtenFrames();
    ASSERT_EQ(frames.size(), 3u);
    // The message type travels on the first frame only. The others carry opcode 0, continuation,
    // and FIN is set on the last one alone.
    EXPECT_EQ(frames[0].opcode, 2);
    EXPECT_EQ(frames[1].opcode, 0);
    EXPECT_EQ(frames[2].opcode, 0);
    EXPECT_FALSE(frames[0].fin);
    EXPECT_FALSE(frames[1].fin);
    EXPECT_TRUE(frames[2].fin);

    // The final piece closed the message, so another send needs a new startMessage even though the
    // socket is idle again.
    SendResult sent;
    try {
        sendMessage(websocket::Binary, "late", sent);
        FAIL() << "a send without startMessage was accepted";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "startMessage was not called");
    }
}

TEST_F(HttpWebSocketTest, SecondSendBeforeTheFirstCompletesThrows) {
    open(false);
    SendResult first;
    webSocket->startMessage(websocket::Binary);
    sendMessage(websocket::Binary, "one", first, false);
    SendResult second;
    try {
        sendMessage(websocket::Binary, "two", second);
        FAIL() << "second send accepted";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Send already in progress");
    }
    // The reactor has not run since the first send. The second send was therefore refused because
    // the first was still outstanding, and the refusal must not disturb the first one's
    // completion.
    EXPECT_EQ(first.calls, 0) << "completion ran inside send";
    run();
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 0);
}

TEST_F(HttpWebSocketTest, EmptyPayloadIsAValidFrame) {
    open(true);
    SendResult sent;
    webSocket->startMessage(websocket::Binary);
    sendMessage(websocket::Binary, "", sent);
    run();
    // 82 is FIN with opcode 2 for binary, followed by a zero length. An empty payload still puts a
    // header on the wire and completes with 0 bytes and no error.
    EXPECT_EQ(hex(socket->takeWritten()), "82 00");
    EXPECT_EQ(sent.calls, 1);
    EXPECT_EQ(sent.bytes, 0u);
    EXPECT_EQ(sent.error, 0);
}

TEST_F(HttpWebSocketTest, PongQueuedDuringADataWriteGoesBeforeTheNextDataFrame) {
    open(true);
    socket->holdSends(true);
    SendResult first;
    webSocket->startMessage(websocket::Binary);
    // The message is left open, so the pong has to fit between two fragments of one message, which
    // the protocol allows for control frames.
    sendMessage(websocket::Binary, "first", first, false);
    socket->feed(encodeFrame(9, "ping!", true, true));
    run();
    // A held send records nothing, so the pong cannot have overtaken the data frame. It has to
    // wait, because bytes of two frames must not mix.
    EXPECT_TRUE(socket->written().empty());
    socket->releaseSend();
    run();
    ASSERT_EQ(first.calls, 1);
    SendResult second;
    sendMessage(websocket::Binary, "second", second);
    run();
    // Sends are still held, so each write needs a release of its own. The first release above let
    // out "first"; this one lets out the pong and the next one "second".
    socket->releaseSend();
    run();
    socket->releaseSend();
    run();
    const std::vector<TestFrame> frames = writtenFrames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].payload, "first");
    EXPECT_EQ(frames[1].opcode, 10);
    EXPECT_EQ(frames[1].payload, "ping!");
    EXPECT_EQ(frames[2].payload, "second");
    EXPECT_EQ(second.calls, 1);
}

TEST_F(HttpWebSocketTest, FailedOrShortDataWriteClosesTheConnection) {
    struct Case {
        int error;
        size_t bytesWritten;
        int reported;
    };
    // In the first case the socket reports an error after 3 bytes, and that error is passed on. In
    // the second it reports success after 4 of the frame's 9 bytes (2 header, 7 payload), and the
    // short count alone is treated as a lost connection.
    for (const Case& c : {Case{32, 3, 32}, Case{0, 4, websocket::NotConnected}}) {
        socket = std::make_shared<ScriptedSocket>(reactor);
        open(true);
        Reader reader(16);
        reader.start(*webSocket);
        socket->failNextSend(c.error, c.bytesWritten);
        SendResult sent;
        webSocket->startMessage(websocket::Binary);
        sendMessage(websocket::Binary, "payload", sent);
        run();
        EXPECT_EQ(sent.calls, 1);
        // Part of the frame did reach the socket, but a failed send reports 0 bytes. The pending
        // read ends too, marked closed and with the same error as the send.
        EXPECT_EQ(sent.bytes, 0u);
        EXPECT_EQ(sent.error, c.reported);
        ASSERT_EQ(reader.results.size(), 1u);
        EXPECT_TRUE(reader.results[0].closed);
        EXPECT_EQ(reader.results[0].error, c.reported);

        // The peer is left with half a frame, so anything written next would be taken as the rest
        // of it. A later send is still accepted, but it fails from the reactor with NotConnected,
        // and the output stays at the 3 or 4 bytes already written.
        SendResult after;
        webSocket->startMessage(websocket::Binary);
        sendMessage(websocket::Binary, "more", after);
        EXPECT_EQ(after.calls, 0);
        run();
        EXPECT_EQ(after.calls, 1);
        EXPECT_EQ(after.error, websocket::NotConnected);
        EXPECT_EQ(socket->written().size(), c.bytesWritten) << "wrote after a broken frame";
    }
}

TEST_F(HttpWebSocketTest, DestroyedWhileWritingGetsNoCompletionAndLeavesItsBuffersToTheSocket) {
    open(false);
    socket->holdSends(true);
    SendResult sent;
    webSocket->startMessage(websocket::Binary);
    sendMessage(websocket::Binary, patternBytes(5000), sent);
    Reader reader(16);
    reader.start(*webSocket);
    // Both a write and a read are outstanding here, and a single cancel on the socket covers them.
    webSocket.reset();
    EXPECT_EQ(socket->cancelCount(), 1);
    // The held write still refers to the frame's bytes after the web socket is gone. One object
    // attached to the socket shares ownership of what that write needs.
    EXPECT_EQ(socket->attachedCount(), 1u);
    // Both operations now get something to complete with. Neither handler may run, because in real
    // use the owner behind them may have been destroyed along with the web socket.
    socket->feed(encodeFrame(2, "late"));
    socket->releaseSend();
    run();
    EXPECT_EQ(sent.calls, 0);
    EXPECT_TRUE(reader.results.empty());
}

// Reading.

TEST_F(HttpWebSocketTest, TextFrameCompletesAPendingRead) {
    open(false);
    Reader reader(100);
    reader.start(*webSocket);
    // 81 is FIN with text and 02 the length. The hex escape ends before the h, which is not a hex
    // digit, so the literal holds the intended four bytes.
    socket->feed("\x81\x02hi");
    run();
    ASSERT_EQ(reader.results.size(), 1u);
    const ReadResult& r = reader.results[0];
    EXPECT_EQ(r.bytes, 2u);
    EXPECT_EQ(r.type, websocket::Text);
    EXPECT_TRUE(r.endOfMessage);
    EXPECT_EQ(r.error, 0);
    EXPECT_FALSE(r.closed);
    EXPECT_EQ(r.data, "hi");
}

TEST_F(HttpWebSocketTest, FragmentedTextWithAPingBetweenIsAnsweredAndStaysText) {
    for (bool isServer : {true, false}) {
        socket = std::make_shared<ScriptedSocket>(reactor);
        open(isServer);
        Reader reader(100, true);
        reader.start(*webSocket);
        // The last argument masks the frame. A server's peer is a client, which masks, and a
        // client's peer does not, so it follows isServer; the pong written back has the opposite
        // setting.
        socket->feed(encodeFrame(1, "Hel", false, isServer));
        socket->feed(encodeFrame(9, "are you there?", true, isServer));
        socket->feed(encodeFrame(0, "lo, ", false, isServer));
        socket->feed(encodeFrame(0, "world", true, isServer));
        run();
        // The three data frames would fit one 100-byte read, yet each gives its own result,
        // because a read stops at the end of a frame. The ping produces no result, and the
        // continuation frames report the type of the frame that opened the message.
        ASSERT_EQ(reader.results.size(), 3u);
        EXPECT_EQ(reader.joined(), "Hello, world");
        for (const ReadResult& r : reader.results) {
            EXPECT_EQ(r.type, websocket::Text);
        }
        EXPECT_FALSE(reader.results[0].endOfMessage);
        EXPECT_FALSE(reader.results[1].endOfMessage);
        EXPECT_TRUE(reader.results[2].endOfMessage);
        const std::vector<TestFrame> frames = writtenFrames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].opcode, 10);
        EXPECT_EQ(frames[0].masked, !isServer);
        EXPECT_EQ(frames[0].payload, "are you there?");
    }
}

TEST_F(HttpWebSocketTest, MaskedHeaderArrivingInPiecesIsParsedAndUnmaskedAcrossReads) {
    open(true);
    // Seven is not a multiple of the four-byte key, so consecutive reads begin at different key
    // bytes. Unmasking must carry its position in the key from one read to the next.
    Reader reader(7, true);
    reader.start(*webSocket);
    const std::string payload = patternBytes(300);
    const std::string frame = encodeFrame(2, payload, true, true, 0xDEADBEEF);
    // With 300 payload bytes the header is 8 long: 2 fixed, 2 of length and 4 of key. The first
    // piece stops halfway through the length, the second adds the other half and two key bytes,
    // and the third brings the last two key bytes with 3 bytes of payload. No read may complete
    // before the header is whole.
    socket->feed(frame.substr(0, 3));
    run();
    EXPECT_TRUE(reader.results.empty());
    socket->feed(frame.substr(3, 3));
    run();
    socket->feed(frame.substr(6, 5));
    run();
    socket->feed(frame.substr(11));
    run();
    EXPECT_TRUE(reader.joined() == payload);
    ASSERT_FALSE(reader.results.empty());
    EXPECT_TRUE(reader.results.back().endOfMessage);
}

TEST_F(HttpWebSocketTest, LargeFrameReadInSmallPiecesEndsOnTheLastByte) {
    open(true);
    const std::string payload = patternBytes(100000);
    Reader reader(4096, true);
    reader.start(*webSocket);
    socket->feed(encodeFrame(2, payload));
    run();
    EXPECT_TRUE(reader.joined() == payload);
    // 100000 / 4096 is a little over 24, so at least 25 reads are needed. There may be more, since
    // a read can return less than its buffer holds.
    ASSERT_GE(reader.results.size(), 25u);
    for (size_t i = 0; i + 1 < reader.results.size(); ++i) {
        EXPECT_LE(reader.results[i].bytes, 4096u);
        EXPECT_FALSE(reader.results[i].endOfMessage) << "read " << i;
        EXPECT_EQ(reader.results[i].type, websocket::Binary);
    }
    EXPECT_TRUE(reader.results.back().endOfMessage);
    // The frame is larger than a single socket read is allowed to be, so its payload has to pass
    // through the ring in portions.
    EXPECT_LE(socket->largestReceive(), HttpWebSocket::kReadRingSize);
}

TEST_F(HttpWebSocketTest, ReadFillsAcrossTheOwnersBuffersAndKeepsTheRestForTheNextRead) {
    open(true);
    char a[3] = {};
    char b[5] = {};
    // The empty first buffer must be skipped rather than end the read. The next two take 3 and 5
    // bytes, so 8 of the 10 arrive and the message is not finished yet.
    const MutableBuffer buffers[] = {{a, 0}, {a, sizeof a}, {b, sizeof b}};
    std::vector<ReadResult> results;
    struct Recorder {
        std::vector<ReadResult>* results;
        void onReceived(size_t bytes, websocket::MessageType type, bool endOfMessage, int error,
                        bool closed) {
            results->push_back({bytes, type, endOfMessage, error, closed, {}});
        }
    } recorder{&results};
    webSocket->receive(buffers, 3, makeDelegate<&Recorder::onReceived>(&recorder));
    socket->feed(encodeFrame(2, "abcdefghij"));
    run();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].bytes, 8u);
    EXPECT_FALSE(results[0].endOfMessage);
    EXPECT_EQ(std::string(a, 3) + std::string(b, 5), "abcdefgh");
    // Nothing more is fed, so "ij" has to come from what the first read left behind, and only this
    // read may report the end of the message.
    Reader rest(100);
    rest.start(*webSocket);
    run();
    ASSERT_EQ(rest.results.size(), 1u);
    EXPECT_EQ(rest.results[0].data, "ij");
    EXPECT_TRUE(rest.results[0].endOfMessage);
}

TEST_F(HttpWebSocketTest, SlowReaderStopsTheSocketReadsInsteadOfBuffering) {
    open(true);
    std::string stream;
    for (int i = 0; i < 8; ++i) {
        stream += encodeFrame(2, patternBytes(60000, static_cast<unsigned>(i)));
    }
    stream += encodeFrame(9, "still there?");
    // No read has been started, so the web socket may take in little: at most one 60000-byte
    // payload and 14 bytes of header, the largest size a header can have (2 fixed, 8 of length, 4
    // of key).
    socket->feed(stream);
    run();
    // One frame's payload fits the ring; the rest stays with the peer.
    EXPECT_GE(socket->unreadBytes(), stream.size() - 60000 - 14);
    // Leaving no receive outstanding is what makes the peer slow down: unread bytes stay in the
    // transport instead of piling up in memory. The cost is that a ping behind unread data waits
    // for the owner as well.
    EXPECT_FALSE(socket->receivePending());
    EXPECT_TRUE(socket->written().empty()) << "the ping was read ahead of unread payload";

    // The buffer of 65536 bytes exceeds one frame's payload. Once reading resumes, the remaining
    // frames and the ping at the end must come through in order with nothing lost.
    Reader reader(1 << 16, true);
    reader.start(*webSocket);
    run();
    std::string expected;
    for (int i = 0; i < 8; ++i) {
        expected += patternBytes(60000, static_cast<unsigned>(i));
    }
    EXPECT_TRUE(reader.joined() == expected);
    EXPECT_EQ(socket->unreadBytes(), 0u);
    EXPECT_LE(socket->largestReceive(), HttpWebSocket::kReadRingSize);
    const std::vector<TestFrame> frames = writtenFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, "still there?");
}

// Counts the receives its owner starts on the socket underneath.
class ReceiveCountingSocket : public AsyncSocket {
public:
    explicit ReceiveCountingSocket(std::shared_ptr<AsyncSocket> inner) : inner_(std::move(inner)) {}
    void bind(const SocketAddress& address) override { inner_->bind(address); }
    void connect(const SocketAddress& address, const ConnectHandler& handler) override {
        inner_->connect(address, handler);
    }
    void send(const ConstBuffer* buffers, size_t count, const SendHandler& handler) override {
        inner_->send(buffers, count, handler);
    }
    void sendTo(const SocketAddress& address, const ConstBuffer* buffers, size_t count) override {
        inner_->sendTo(address, buffers, count);
    }
    void receive(const MutableBuffer* buffers, size_t count, bool completeFill,
                 const ReceiveHandler& handler) override {
        // Receives are counted when they start, not when they complete, so one still waiting for
        // data is included. The remaining calls pass straight through to the inner socket.
        ++receives;
        inner_->receive(buffers, count, completeFill, handler);
    }
    void receiveFrom(const MutableBuffer* buffers, size_t count,
                     const ReceiveFromHandler& handler) override {
        inner_->receiveFrom(buffers, count, handler);
    }
    void setSockOpt(int level, int name, const void* value, size_t length) override {
        inner_->setSockOpt(level, name, value, length);
    }
    size_t getSockOpt(int level, int name, void* value, size_t length) override {
        return inner_->getSockOpt(level, name, value, length);
    }
    SocketAddress localAddress() override { return inner_->localAddress(); }
    SocketAddress remoteAddress() override { return inner_->remoteAddress(); }
    SocketAddress transportAddress() override { return inner_->transportAddress(); }
    void cancel() override { inner_->cancel(); }
    // The inner socket carries out the I/O, so it must be the one to hold the attached objects.
    void attach(std::shared_ptr<void> object) override { inner_->attach(std::move(object)); }

    size_t receives = 0;

private:
    std::shared_ptr<AsyncSocket> inner_;
};

TEST_F(HttpWebSocketTest, SmallFramesArrivingTogetherAreParsedFromFewSocketReads) {
    constexpr int kFrames = 64;
    const auto counting = std::make_shared<ReceiveCountingSocket>(socket);
    // The fixture's open would use the scripted socket directly, so the web socket is built here
    // on top of the counting wrapper.
    webSocket = std::make_shared<HttpWebSocket>(reactor, counting,
                                                std::make_shared<CountingRandomSource>(), true);
    std::string stream;
    std::string expected;
    for (int i = 0; i < kFrames; ++i) {
        const std::string payload = "ack " + std::to_string(i);
        stream += encodeFrame(2, payload, true, true);
        expected += payload;
    }
    socket->feedPiece(stream);
    Reader reader(1024, true);
    reader.start(*webSocket);
    run();
    // The payloads add up to 374 bytes and would fit one 1024-byte read, but the owner still gets
    // one completion per frame. Saving socket reads must not merge messages.
    ASSERT_EQ(reader.results.size(), static_cast<size_t>(kFrames));
    EXPECT_EQ(reader.joined(), expected);
    // A read for each header and each payload would be 128; the frames came as one
    // piece, so one read takes them all (and one more waits for the next).
    EXPECT_LE(counting->receives, 3u);
}

TEST_F(HttpWebSocketTest, CloseFromThePeerIsAnsweredAndEndsThePendingRead) {
    struct Case {
        bool isServer;
        std::string answer;
    };
    // The answer is an empty close frame and does not repeat the peer's code. A server sends just
    // the two header bytes; a client also sets the mask bit and sends a key, though there is
    // nothing to mask.
    for (const Case& c : {Case{true, "88 00"}, Case{false, "88 80 01 02 03 04"}}) {
        socket = std::make_shared<ScriptedSocket>(reactor);
        open(c.isServer);
        Reader reader(100);
        reader.start(*webSocket);
        // The payload is the code 1000 (0x03e8) followed by a reason. The literal is split because
        // b is a hex digit and would otherwise be read as part of the escape before it.
        socket->feed(encodeFrame(8,
                                 "\x03\xe8"
                                 "bye",
                                 true, c.isServer));
        run();
        ASSERT_EQ(reader.results.size(), 1u);
        EXPECT_EQ(reader.results[0].bytes, 0u);
        EXPECT_EQ(reader.results[0].type, websocket::None);
        EXPECT_FALSE(reader.results[0].endOfMessage);
        EXPECT_EQ(reader.results[0].error, 0);
        EXPECT_TRUE(reader.results[0].closed);
        EXPECT_EQ(hex(socket->takeWritten()), c.answer);

        // The close is reported to one read only. A read started afterwards fails with
        // NotConnected and closed unset, again from the reactor and not inside receive.
        Reader after(100);
        after.start(*webSocket);
        EXPECT_TRUE(after.results.empty());
        run();
        ASSERT_EQ(after.results.size(), 1u);
        EXPECT_EQ(after.results[0].error, websocket::NotConnected);
        EXPECT_FALSE(after.results[0].closed);
    }
}

TEST_F(HttpWebSocketTest, EndOfStreamOrReadErrorEndsThePendingReadAsClosed) {
    struct Case {
        bool midPayload;
        bool endStream;
        int error;
    };
    // The end of the stream counts as a close without an error, even in the middle of a payload,
    // while a read failure passes on the socket's error. Both are tried with and without an
    // unfinished frame.
    for (const Case& c : {Case{false, true, 0}, Case{true, true, 0}, Case{false, false, 104},
                          Case{true, false, 104}}) {
        socket = std::make_shared<ScriptedSocket>(reactor);
        open(true);
        Reader reader(100, true);
        reader.start(*webSocket);
        if (c.midPayload) {
            // The header takes 4 bytes for a payload of 1000, so 496 payload bytes arrive. The
            // reader receives those first, which is why only the last result is checked and has to
            // be empty.
            socket->feed(encodeFrame(2, patternBytes(1000)).substr(0, 500));
        }
        run();
        if (c.endStream) {
            socket->endStream();
        } else {
            socket->failReceives(c.error);
        }
        run();
        ASSERT_FALSE(reader.results.empty());
        const ReadResult& last = reader.results.back();
        EXPECT_TRUE(last.closed);
        EXPECT_EQ(last.error, c.error);
        EXPECT_EQ(last.bytes, 0u);
    }
}

// A real TCP peer that goes away without a close frame: the pending read ends as
// closed, and the end of the stream is no error.
TEST_F(HttpWebSocketTest, PeerDroppingTheConnectionEndsTheReadClosedWithoutAnError) {
    struct Accepted {
        std::shared_ptr<AsyncSocket> socket;
        void onAccept(const SocketAddress&, std::shared_ptr<AsyncSocket> peer, int) {
            socket = std::move(peer);
        }
        void onConnect(bool) {}
    } accepted;
    const auto runUntil = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            // An io_context that has run out of work stays stopped and later runs return at once,
            // so it is restarted before each slice. Slices of 10 ms let the condition be checked
            // often, and the 5 second deadline turns a hang into a failure.
            reactor->ioContext().restart();
            reactor->ioContext().run_for(std::chrono::milliseconds(10));
        }
        return done();
    };
    const int port = testing::freePort(testing::Transport::Tcp);
    auto listener = std::make_shared<AsioListener>(reactor, inet::IPv4);
    listener->bind(SocketAddress(inet::IPv4, "127.0.0.1", port));
    listener->listen(1);
    // The listener must be accepting before the client connects. The accepted socket is kept in
    // the local struct, so the test decides when the peer goes away.
    listener->accept(makeDelegate<&Accepted::onAccept>(&accepted));
    auto tcp = std::make_shared<AsioStreamSocket>(reactor, inet::IPv4);
    tcp->connect(SocketAddress(inet::IPv4, "127.0.0.1", port),
                 makeDelegate<&Accepted::onConnect>(&accepted));
    ASSERT_TRUE(runUntil([&] { return accepted.socket != nullptr; }));
    webSocket = std::make_shared<HttpWebSocket>(
        reactor, tcp, std::make_shared<CountingRandomSource>(), false, std::span<const uint8_t>());
    Reader reader(100, true);
    reader.start(*webSocket);
    // Drops the test's reference to the peer's socket, which ends the connection at the TCP level
    // with no close frame sent.
    accepted.socket.reset();
    ASSERT_TRUE(runUntil([&] { return !reader.results.empty(); }));
    EXPECT_TRUE(reader.results.back().closed);
    EXPECT_EQ(reader.results.back().error, 0);
    // The handlers point at the locals accepted and reader. Releasing the sockets and then running
    // the reactor lets leftover operations finish while those locals still exist.
    webSocket.reset();
    tcp.reset();
    listener.reset();
    run();
}

TEST_F(HttpWebSocketTest, EmptyLastFrameStillEndsTheMessage) {
    open(true);
    Reader reader(100, true);
    reader.start(*webSocket);
    socket->feed(encodeFrame(2, "abc", false));
    socket->feed(encodeFrame(0, "", true));
    socket->feed(encodeFrame(1, "", true));
    socket->feed(encodeFrame(2, "z", true));
    run();
    ASSERT_EQ(reader.results.size(), 4u);
    EXPECT_EQ(reader.results[0].data, "abc");
    EXPECT_FALSE(reader.results[0].endOfMessage);
    // An empty final frame has no bytes to deliver but must still complete a read, or the owner
    // would never learn that the message ended. It reports Binary, the type of the message's first
    // frame, although its own opcode is 0.
    EXPECT_EQ(reader.results[1].bytes, 0u);
    EXPECT_TRUE(reader.results[1].endOfMessage);
    EXPECT_EQ(reader.results[1].type, websocket::Binary);
    // A message made of a single empty frame also gives one completion of its own, so two empty
    // results in a row mean the end of two different messages.
    EXPECT_EQ(reader.results[2].bytes, 0u);
    EXPECT_TRUE(reader.results[2].endOfMessage);
    EXPECT_EQ(reader.results[2].type, websocket::Text);
    EXPECT_EQ(reader.results[3].data, "z");
    EXPECT_TRUE(reader.results[3].endOfMessage);
}

TEST_F(HttpWebSocketTest, SecondReceiveWhilePendingThrowsAndTheFirstStillCompletes) {
    open(true);
    Reader first(100);
    first.start(*webSocket);
    Reader second(100);
    try {
        second.start(*webSocket);
        FAIL() << "second receive accepted";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Read already in progress");
    }
    // The refused receive must leave the first reader's buffer and handler in place: the data goes
    // to the first, and the second is never called.
    socket->feed(encodeFrame(2, "data"));
    run();
    ASSERT_EQ(first.results.size(), 1u);
    EXPECT_EQ(first.results[0].data, "data");
    EXPECT_TRUE(second.results.empty());
}

TEST_F(HttpWebSocketTest, PeerBreakingTheRulesGetsAProtocolCloseAndNothingMoreIsRead) {
    struct Case {
        const char* what;
        std::string frames;
        std::string closePayload;
        int error;
    };
    // The length 10 is passed explicitly because the bytes include zeros, where a plain C string
    // would stop. After 82 7f come eight length bytes whose top bit is set, which the protocol
    // forbids.
    const std::string hugeLength = std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x01", 10);
    // The close payloads are codes in network byte order: 03 ea is 1002, a protocol error, and 03
    // f1 is 1009, a message too big. In the last case both fragments stay under the maximum of
    // 1000, but 600 + 600 = 1200 does not, so the limit covers the whole message. The huge length
    // exceeds the maximum too, yet must be answered with 1002.
    const Case cases[] = {
        {"ping of 126 bytes", encodeFrame(9, std::string(126, 'p')), "\x03\xea", 1002},
        {"close of 200 bytes", encodeFrame(8, std::string(200, 'c')), "\x03\xea", 1002},
        {"length with the top bit", hugeLength, "\x03\xea", 1002},
        {"message over the maximum",
         encodeFrame(2, std::string(600, 'a'), false) + encodeFrame(0, std::string(600, 'b'), true),
         "\x03\xf1", 1009},
    };
    for (const Case& c : cases) {
        socket = std::make_shared<ScriptedSocket>(reactor);
        open(true);
        webSocket->setMaxMessageSize(1000);
        Reader reader(100000, true);
        reader.start(*webSocket);
        socket->feed(c.frames);
        // This ping is valid in itself. Having exactly one frame in the output shows that input
        // after the violation is not acted on.
        socket->feed(encodeFrame(9, "after"));
        run();
        ASSERT_FALSE(reader.results.empty()) << c.what;
        EXPECT_TRUE(reader.results.back().closed) << c.what;
        EXPECT_EQ(reader.results.back().error, c.error) << c.what;
        const std::vector<TestFrame> frames = writtenFrames();
        ASSERT_EQ(frames.size(), 1u) << c.what << ": answered a frame after the error";
        EXPECT_EQ(frames[0].opcode, 8) << c.what;
        EXPECT_EQ(frames[0].payload, c.closePayload) << c.what;
    }
}

// A frame with the first byte's reserved bits set.
std::string withReservedBits(std::string frame, uint8_t bits) {
    // The frame needs at least its first byte. Setting 0x40 on a binary frame turns 82 into c2, so
    // FIN and the opcode stay as they were.
    frame[0] = static_cast<char>(static_cast<uint8_t>(frame[0]) | bits);
    return frame;
}

TEST_F(HttpWebSocketTest, ClientRefusesFramesAServerMayNotSendWithAProtocolClose) {
    struct Case {
        const char* what;
        std::string frames;
        // The data the owner reads before the refusal.
        std::string readFirst;
    };
    // Each entry breaks one framing rule. The last two start with a valid data frame, whose
    // payload must still reach the owner before the refusal.
    const Case cases[] = {
        {"masked frame", encodeFrame(2, "masked", true, true), ""},
        {"RSV1 on a data frame", withReservedBits(encodeFrame(2, "x"), 0x40), ""},
        {"RSV3 on a ping", withReservedBits(encodeFrame(9, "x"), 0x10), ""},
        {"reserved data opcode 3", encodeFrame(3, "x"), ""},
        {"reserved data opcode 7", encodeFrame(7, "x"), ""},
        {"reserved control opcode 11", encodeFrame(11, "x"), ""},
        {"reserved control opcode 15", encodeFrame(15, ""), ""},
        {"continuation with no message open", encodeFrame(0, "x"), ""},
        {"ping without FIN", encodeFrame(9, "x", false), ""},
        {"ping of 126 bytes", encodeFrame(9, std::string(126, 'p')), ""},
        {"new message inside a fragmented one",
         encodeFrame(1, "first", false) + encodeFrame(2, "second"), "first"},
        {"continuation after a finished message", encodeFrame(2, "done") + encodeFrame(0, "extra"),
         "done"},
    };
    for (const Case& c : cases) {
        socket = std::make_shared<ScriptedSocket>(reactor);
        open(false);
        Reader reader(100, true);
        reader.start(*webSocket);
        // A pong on the wire keeps the owner's data frame waiting until the refusal.
        socket->holdSends(true);
        socket->feed(encodeFrame(9, "hold"));
        run();
        SendResult waiting;
        webSocket->startMessage(websocket::Binary);
        sendMessage(websocket::Binary, "waiting", waiting);
        socket->feed(c.frames);
        socket->feed(encodeFrame(9, "after"));
        run();
        // Turning holding off affects later sends only; the pong already held needs its own
        // release.
        socket->holdSends(false);
        socket->releaseSend();
        run();

        std::string read;
        // The last result is the refusal itself and is left out of the data. Writing the bound as
        // i + 1 < size() also copes with an empty list, where size() - 1 would wrap around.
        for (size_t i = 0; i + 1 < reader.results.size(); ++i) {
            read += reader.results[i].data;
        }
        EXPECT_EQ(read, c.readFirst) << c.what;
        ASSERT_FALSE(reader.results.empty()) << c.what;
        EXPECT_TRUE(reader.results.back().closed) << c.what;
        EXPECT_EQ(reader.results.back().error, websocket::ProtocolError) << c.what;
        const std::vector<TestFrame> frames = writtenFrames();
        // The pong was already being written and is finished. The close comes straight after it,
        // ahead of the data frame that was waiting, which is never written and completes with
        // NotConnected.
        ASSERT_EQ(frames.size(), 2u) << c.what << ": wrote more than the pong and the close";
        EXPECT_EQ(frames[0].payload, "hold") << c.what;
        EXPECT_EQ(frames[1].opcode, 8) << c.what;
        EXPECT_TRUE(frames[1].masked) << c.what;
        EXPECT_EQ(frames[1].payload, "\x03\xea") << c.what;
        EXPECT_EQ(waiting.calls, 1) << c.what;
        EXPECT_EQ(waiting.error, websocket::NotConnected) << c.what;

        Reader later(10);
        later.start(*webSocket);
        run();
        ASSERT_EQ(later.results.size(), 1u) << c.what;
        EXPECT_EQ(later.results[0].error, websocket::NotConnected) << c.what;
    }
}

TEST_F(HttpWebSocketTest, UnmaskedFragmentsWithAPingBetweenAreReadByServerAndClient) {
    for (const bool isServer : {true, false}) {
        socket = std::make_shared<ScriptedSocket>(reactor);
        open(isServer);
        Reader reader(100, true);
        reader.start(*webSocket);
        // Both roles read unmasked frames, so a server does not insist on a mask, while the test
        // above shows that a client refuses one. The empty last fragment adds no text, and the new
        // message after it must report its own type.
        socket->feed(encodeFrame(2, "un", false) + encodeFrame(9, "p", true) +
                     encodeFrame(0, "masked", false) + encodeFrame(0, "", true) +
                     encodeFrame(1, "next"));
        run();
        EXPECT_EQ(reader.joined(), "unmaskednext") << "server " << isServer;
        ASSERT_FALSE(reader.results.empty());
        EXPECT_FALSE(reader.results.back().closed) << "server " << isServer;
        EXPECT_EQ(reader.results.back().type, websocket::Text) << "server " << isServer;
    }
}

TEST_F(HttpWebSocketTest, PingFloodWhileSendsAreHeldLeavesOnePongWaiting) {
    constexpr int kPings = 5000;
    for (const bool isServer : {true, false}) {
        socket = std::make_shared<ScriptedSocket>(reactor);
        open(isServer);
        socket->holdSends(true);
        std::string pings;
        for (int i = 0; i < kPings; ++i) {
            pings += encodeFrame(9, "ping " + std::to_string(i));
        }
        // The first pong starts at once and is held. While it is on its way, each newer ping
        // replaces the pong waiting behind it, so a flood cannot make the queue grow.
        socket->feed(pings);
        run();
        // Reading must go on while the write is stuck; otherwise the newest ping would not have
        // been seen.
        EXPECT_EQ(socket->unreadBytes(), 0u) << "the flood was not read";
        socket->holdSends(false);
        socket->releaseSend();
        run();
        const std::vector<TestFrame> frames = writtenFrames();
        // Of 5000 pings, the first and the last (number 4999) are answered. The protocol allows
        // this: an endpoint may answer only the most recent ping.
        ASSERT_EQ(frames.size(), 2u) << "server " << isServer;
        EXPECT_EQ(frames[0].opcode, 10);
        EXPECT_EQ(frames[0].payload, "ping 0");
        EXPECT_EQ(frames[1].opcode, 10);
        EXPECT_EQ(frames[1].masked, !isServer);
        EXPECT_EQ(frames[1].payload, "ping " + std::to_string(kPings - 1));
    }
}

TEST_F(HttpWebSocketTest, PingOf125BytesIsAnsweredWithTheSamePayload) {
    open(false);
    // 125 bytes is the most a control frame may carry, the counterpart of the 126-byte ping
    // refused above. No read is started, so pings are answered even when the owner is not reading.
    const std::string payload = patternBytes(125);
    socket->feed(encodeFrame(9, payload));
    run();
    const std::vector<TestFrame> frames = writtenFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, 10);
    EXPECT_TRUE(frames[0].masked);
    EXPECT_TRUE(frames[0].payload == payload);
}

TEST_F(HttpWebSocketTest, BytesReadAheadOfTheWebSocketAreReadFirst) {
    const std::string big = patternBytes(70000);
    const std::string stream = encodeFrame(1, "early") + encodeFrame(9, "ping") +
                               encodeFrame(2, big) + encodeFrame(2, "late");
    // The upgrade read 65,000 bytes past its answer: the first two frames and part of
    // the third, more than the ring holds.
    const size_t readAhead = 65000;
    // The first two frames take 7 and 6 bytes and the third one's header 10, so the read-ahead
    // ends 64977 bytes into the big payload. The socket then supplies the remaining 5023 bytes and
    // the last frame, and the join between the two sources must not show.
    open(true, std::string_view(stream).substr(0, readAhead));
    socket->feed(stream.substr(readAhead));
    Reader reader(1 << 16, true);
    reader.start(*webSocket);
    run();
    EXPECT_TRUE(reader.joined() == "early" + big + "late");
    ASSERT_GE(reader.results.size(), 3u);
    EXPECT_EQ(reader.results[0].type, websocket::Text);
    EXPECT_TRUE(reader.results.back().endOfMessage);
    const std::vector<TestFrame> frames = writtenFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, "ping");

    // One byte more than the header buffer's size is refused in the constructor with an exception,
    // not cut short.
    EXPECT_THROW(open(true, std::string(HttpWebSocket::kHeaderBufferSize + 1, '\0')),
                 std::length_error);
}

TEST_F(HttpWebSocketTest, RawBytesGoOutBeforeAnyFrameQueuedMeanwhile) {
    open(true);
    webSocket->sendRaw("HTTP/1.1 101 Switching Protocols\r\n\r\n", 36);
    // Only one raw write may be outstanding. A frame sent in the meantime is accepted, though, and
    // waits behind the raw bytes, so the peer sees the complete upgrade answer before the first
    // frame.
    EXPECT_THROW(webSocket->sendRaw("x", 1), std::logic_error);
    SendResult sent;
    webSocket->startMessage(websocket::Text);
    sendMessage(websocket::Text, "hi", sent);
    run();
    EXPECT_EQ(socket->takeWritten(),
              std::string("HTTP/1.1 101 Switching Protocols\r\n\r\n") + "\x81\x02hi");
    EXPECT_EQ(sent.error, 0);
}

TEST_F(HttpWebSocketTest, LogLinesCarryTheConnectionPrefix) {
    testing::LogCapture capture("websocket");
    // The lines checked below need the most detailed level, which is set before the web socket is
    // opened.
    log::setLogLevel("websocket", log::Spam);
    open(true);
    Reader reader(10);
    reader.start(*webSocket);
    socket->feed(encodeFrame(8, ""));
    run();
    // Levels are shared by the whole process, so they are restored before the checks and do not
    // affect tests that run later.
    log::resetLogLevels();
    EXPECT_TRUE(capture.contains("[10.0.0.5:80 <-> 10.0.0.9:443] Got close message"));
    // The answer is a server's empty close frame, so its size of 2 is the header alone.
    EXPECT_TRUE(
        capture.contains("[10.0.0.5:80 <-> 10.0.0.9:443] Sending control message of size 2"));
}

}  // namespace
}  // namespace quorvel
