/*
 * Checks how a listener turns one SCTP association over two ICE sessions into a socket per stream,
 * and how those sockets handle data, slow readers, link loss and a closed peer. Each test calls
 * listen, queues accepts, connects a client and sends on chosen stream ids; the first message on a
 * new stream completes one accept. Calls on the sockets are made inside runSync, while the test
 * body waits with waitOnLoop until the delegates have recorded a result.
 */
#include "p2p/sctp/sctp_udp_listener.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <usrsctp.h>

#include "foundation/log/logger.h"
#include "foundation/net/socket_error.h"
#include "p2p/ice/session.h"
#include "p2p/sctp/sctp_ice_session_link.h"
#include "p2p/sctp/sctp_udp_service.h"
#include "p2p/sctp/sctp_udp_socket.h"
#include "p2p/sctp/sctp_udp_stream_scheduler.h"
#include "p2p/sctp/sctp_udp_stream_socket.h"
#include "platform/net/socket_numbers.h"
#include "tests/support/ice_session_pair.h"
#include "tests/support/log_capture.h"
#include "tests/support/loop_wait.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/sctp_stream_client.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::waitOnLoop;

// The int form of the code that handlers receive when the link goes, cast the same way as in
// SctpUdpSocket's own completions.
constexpr int kLinkLost = static_cast<int>(sockopt::kErrorLinkLost);
constexpr uint16_t kStreamPort = 8887;
// Stream ids in these tests therefore run from 0 to 15.
constexpr uint16_t kStreams = 16;
// On the client side only the port reaches the library: connAddress pairs it with the link's own
// handle.
const SocketAddress kStreamAddress(inet::PointToPoint, std::string(), kStreamPort);

// Passes everything through to a real session, but can be declared down, as a
// session is when its live checks fail.
class DroppableChannel : public ice::IceDataChannel {
public:
    explicit DroppableChannel(std::shared_ptr<ice::IceDataChannel> inner)
        : inner_(std::move(inner)) {}
    // The handler is kept here and not passed to the inner session, so the link hears of a state
    // change only when goDown runs.
    void setStateHandler(std::function<void()> handler) override {
        stateHandler_ = std::move(handler);
    }
    // Packets still pass after goDown. Only the reported state changes, so streams have to end
    // because of the state and not because the path went silent.
    void send(const void* data, size_t length) override { inner_->send(data, length); }
    void setReceiveHandler(const ReceiveHandler& handler) override {
        inner_->setReceiveHandler(handler);
    }
    int state() override {
        return down_ ? static_cast<int>(ice::SessionState::Failed) : inner_->state();
    }
    SocketAddress localAddress() override { return inner_->localAddress(); }
    SocketAddress remoteAddress() override { return inner_->remoteAddress(); }
    void goDown() {
        // The flag is set first, because the handler may ask for state() at once and must then see
        // Failed. A handler must already be set, as calling an empty std::function throws
        // std::bad_function_call.
        down_ = true;
        stateHandler_();
    }

private:
    std::shared_ptr<ice::IceDataChannel> inner_;
    std::function<void()> stateHandler_;
    bool down_ = false;
};

// Records accept completions in order, with one entry in each vector per completion, so sockets[i]
// and errors[i] belong together. A failed accept adds an entry too.
struct Accepted {
    void onAccept(const SocketAddress&, std::shared_ptr<AsyncSocket> socket, int error) {
        sockets.push_back(std::move(socket));
        errors.push_back(error);
    }
    std::vector<std::shared_ptr<AsyncSocket>> sockets;
    std::vector<int> errors;
};

// Keeps every completion and not just the last, so that a test can check the count and notice a
// call that completes twice.
struct Outcomes {
    void onSend(size_t bytes, int error) { sends.push_back({bytes, error}); }
    void onReceive(size_t bytes, int error, bool endOfStream) {
        receives.push_back({bytes, error, endOfStream});
    }
    std::vector<std::pair<size_t, int>> sends;
    struct Received {
        size_t bytes;
        int error;
        bool endOfStream;
    };
    std::vector<Received> receives;
};

// Echoes everything a stream socket receives back on the same stream.
class Echo {
public:
    explicit Echo(std::shared_ptr<AsyncSocket> socket) : socket_(std::move(socket)) {}
    void start() { readMore(); }
    size_t echoed() const { return echoed_; }
    bool ended() const { return ended_; }

private:
    // One receive is open at a time, and after the first one each is started from onSent. The
    // buffer is therefore refilled only once its bytes have been sent back.
    void readMore() {
        const MutableBuffer into{buffer_.data(), buffer_.size()};
        socket_->receive(&into, 1, false, makeDelegate<&Echo::onReceived>(this));
    }
    void onReceived(size_t bytes, int error, bool endOfStream) {
        // A completion can carry bytes and the end of the stream together, so the bytes are echoed
        // before the end is looked at. With zero bytes nothing is sent, onSent does not run and
        // the loop stops.
        if (bytes > 0) {
            const ConstBuffer out{buffer_.data(), bytes};
            socket_->send(&out, 1, makeDelegate<&Echo::onSent>(this));
        }
        if (endOfStream || error != 0) {
            ended_ = true;
        }
    }
    void onSent(size_t bytes, int error) {
        // Bytes that went out before a failure still count, but only a send without an error
        // starts the next read.
        echoed_ += bytes;
        if (error == 0) {
            readMore();
        }
    }

    std::shared_ptr<AsyncSocket> socket_;
    // A 96 KiB stream takes at least 33 rounds through this buffer, since 32 rounds carry only
    // 96000 of its 98304 bytes.
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(3000);
    size_t echoed_ = 0;
    bool ended_ = false;
};

// Two of our ICE sessions on loopback; the listening side's link runs over a
// channel the test can declare down.
class SctpUdpListenerTest : public ::testing::Test {
protected:
    // loop is declared before sessions, so it is already built when it is passed on here and is
    // destroyed after the members that use it.
    SctpUdpListenerTest() : sessions(loop) {}
    // Releases everything on the reactor thread, where calls into the library belong. Sockets and
    // the echoes that share them go first, then the listener and the links, and the service last,
    // because its share of the library has to outlast the sockets opened in it.
    ~SctpUdpListenerTest() override {
        loop.runSync([this] {
            accepted = Accepted();
            echoes.clear();
            client.reset();
            listener.reset();
            clientLink.reset();
            serverLink.reset();
            service.reset();
        });
    }

    // Builds both ends on one shared service and leaves the server side listening. It returns void
    // because ASSERT_TRUE can only be used in such functions. The links are made once the sessions
    // are connected.
    void listen() {
        ASSERT_TRUE(sessions.connect());
        loop.runSync([this] {
            service = std::make_shared<SctpUdpService>(loop.reactor());
            // The server link gets this wrapper and not the controlled session itself; otherwise
            // goDown would not reach it.
            channel = std::make_shared<DroppableChannel>(sessions.controlled);
            clientLink =
                std::make_shared<SctpIceSessionLink>(loop.reactor(), service, sessions.controlling);
            serverLink = std::make_shared<SctpIceSessionLink>(loop.reactor(), service, channel);
            listener = serverLink->createListener(inet::PointToPoint, inet::Stream, 0);
            listener->setSockOpt(sockopt::kLevelSocket, 4, "\1\0\0\0", 4);
            listener->bind(kStreamAddress);
            listener->listen(1);
        });
    }

    // A client association that may use kStreams streams.
    std::shared_ptr<SctpUdpSocket> connectClient() {
        // The outcome arrives later through onConnect, so callers wait for connects to grow before
        // they send.
        std::shared_ptr<SctpUdpSocket> socket;
        loop.runSync([&] {
            socket = clientLink->createSctpSocket(inet::PointToPoint);
            sctp_initmsg init{};
            // The stream counts go into the handshake's INIT chunk, so the option has to be set
            // before connect.
            init.sinit_num_ostreams = kStreams;
            init.sinit_max_instreams = kStreams;
            socket->setSockOpt(IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
            socket->connect(kStreamAddress, makeDelegate<&SctpUdpListenerTest::onConnect>(this));
        });
        return socket;
    }

    // Queues one accept, which yields one stream socket, so a test that expects two streams calls
    // it twice. Call it on the loop thread.
    void acceptOne() { listener->accept(makeDelegate<&Accepted::onAccept>(&accepted)); }

    void onConnect(bool connected) { connects.push_back(connected); }

    // Sends the text on the given stream. The previous send must have finished, as SctpUdpSocket
    // throws logic_error while one is pending.
    void sendOn(SctpUdpSocket& socket, uint16_t stream, const std::string& text) {
        // The socket keeps only pointers to the bytes until the send is done. A deque leaves its
        // elements in place on push_back, whereas a growing vector would move short strings
        // together with their bytes.
        texts.push_back(text);
        const ConstBuffer from{texts.back().data(), texts.back().size()};
        socket.sendOnStream(stream, &from, 1, makeDelegate<&Outcomes::onSend>(&clientSends));
    }

    testing::ReactorThread loop;
    testing::IceSessionPair sessions;
    std::shared_ptr<SctpUdpService> service;
    std::shared_ptr<DroppableChannel> channel;
    std::shared_ptr<SctpIceSessionLink> clientLink;
    std::shared_ptr<SctpIceSessionLink> serverLink;
    std::shared_ptr<AsyncListener> listener;
    std::shared_ptr<SctpUdpSocket> client;
    Accepted accepted;
    std::vector<std::unique_ptr<Echo>> echoes;
    // Gets one entry per finished connect, so a test with a second client waits for a size of 2.
    std::vector<bool> connects;
    std::deque<std::string> texts;
    Outcomes clientSends;
};

TEST_F(SctpUdpListenerTest, SixteenStreamsOnOneAssociationEachComeBackIntact) {
    listen();
    loop.runSync([&] {
        // One accept per stream is queued before any stream carries data.
        for (uint16_t i = 0; i < kStreams; ++i) {
            acceptOne();
        }
    });
    client = connectClient();
    // Sixteen streams of 98304 bytes make 1.5 MiB in each direction over the one association.
    constexpr size_t kPerStream = 96 * 1024;
    testing::SctpStreamClient streams(*client, kStreams, kPerStream);
    ASSERT_TRUE(waitOnLoop(loop, [&] { return !connects.empty(); }));
    loop.runSync([&] { streams.start(); });
    // Each accepted stream echoes; streams are handed out in the order they first
    // carried a message.
    ASSERT_TRUE(waitOnLoop(
        loop,
        [&] {
            // The wait condition also does work: each poll gives newly accepted sockets their
            // Echo. echoes.size() is the index of the next socket without one, so no socket is
            // served twice.
            while (echoes.size() < accepted.sockets.size()) {
                echoes.push_back(std::make_unique<Echo>(accepted.sockets[echoes.size()]));
                echoes.back()->start();
            }
            return streams.finished();
        },
        30s))
        << [&] {
               // Evaluated only when the wait fails. The bytes returned per stream and the number
               // of accepts show whether accepting or echoing got stuck.
               std::string sizes;
               loop.runSync([&] {
                   for (uint16_t i = 0; i < kStreams; ++i) {
                       sizes += std::to_string(streams.receivedOn(i).size()) + " ";
                   }
                   sizes += " accepted " + std::to_string(accepted.sockets.size());
               });
               return sizes;
           }();
    loop.runSync([&] {
        // Guards the indexing below; a failed ASSERT leaves this lambda.
        ASSERT_EQ(accepted.sockets.size(), kStreams);
        for (uint16_t i = 0; i < kStreams; ++i) {
            EXPECT_EQ(accepted.errors[i], 0);
            // Equal id and position show that accepts were completed in the order of the streams'
            // first messages, 0 to 15.
            EXPECT_EQ(
                std::static_pointer_cast<SctpUdpStreamSocket>(accepted.sockets[i])->streamId(), i);
            const std::vector<uint8_t>& back = streams.receivedOn(i);
            ASSERT_EQ(back.size(), kPerStream) << "stream " << i;
            // Counting the differing bytes gives one failure per damaged stream instead of up to
            // 98304. The expected byte is computed from stream and offset, so that mixed-up or
            // shifted data can be noticed.
            size_t wrong = 0;
            for (size_t offset = 0; offset < back.size(); ++offset) {
                wrong += back[offset] != testing::SctpStreamClient::byteOf(i, offset);
            }
            EXPECT_EQ(wrong, 0u) << "stream " << i;
        }
    });
}

TEST_F(SctpUdpListenerTest, StreamSocketRefusesAddressingAndOptionsAndEmptyCalls) {
    listen();
    loop.runSync([&] { acceptOne(); });
    client = connectClient();
    ASSERT_TRUE(waitOnLoop(loop, [&] { return !connects.empty(); }));
    // The accept completes only when a stream carries data, so one byte is sent to obtain a stream
    // socket.
    loop.runSync([&] { sendOn(*client, 2, "x"); });
    ASSERT_TRUE(waitOnLoop(loop, [&] { return !accepted.sockets.empty(); }));
    loop.runSync([&] {
        AsyncSocket& stream = *accepted.sockets[0];
        Outcomes outcomes;
        char value[4] = {};
        // One buffer of size zero: the count is 1 but the total is 0, so the calls have to be
        // refused because of the total.
        const ConstBuffer empty{value, 0};
        const MutableBuffer none{value, 0};
        // Each entry pairs an exact exception text with the call that must throw it. The lambdas
        // capture locals by reference and are run below while those still exist.
        const std::vector<std::pair<std::string, std::function<void()>>> calls = {
            {"SctpUdpStreamSocket: bind illegal", [&] { stream.bind(kStreamAddress); }},
            {"SctpUdpStreamSocket: connect illegal", [&] { stream.connect(kStreamAddress, {}); }},
            {"SctpUdpStreamSocket: sendTo illegal",
             [&] { stream.sendTo(kStreamAddress, &empty, 1); }},
            {"SctpUdpStreamSocket: receiveFrom illegal", [&] { stream.receiveFrom(&none, 1, {}); }},
            {"SctpUdpStreamSocket: setSockOpt illegal",
             [&] { stream.setSockOpt(132, 1, value, 4); }},
            {"SctpUdpStreamSocket: getSockOpt illegal",
             [&] { stream.getSockOpt(132, 1, value, 4); }},
            {"Empty send call",
             [&] { stream.send(&empty, 1, makeDelegate<&Outcomes::onSend>(&outcomes)); }},
            {"Empty recv call",
             [&] {
                 stream.receive(&none, 1, false, makeDelegate<&Outcomes::onReceive>(&outcomes));
             }},
        };
        for (const auto& [text, call] : calls) {
            try {
                call();
                // Reached only if the call did not throw.
                ADD_FAILURE() << "accepted: " << text;
            } catch (const std::logic_error& error) {
                // std::invalid_argument derives from std::logic_error, so this handler takes both
                // kinds and the text alone tells the cases apart.
                EXPECT_EQ(std::string(error.what()), text);
            }
        }
        // Unlike the calls above, this one does not throw but returns an empty address.
        EXPECT_EQ(stream.remoteAddress(), SocketAddress());
    });
}

TEST_F(SctpUdpListenerTest, StreamReceiveTakesWhatHasArrivedUpToTheBuffersInOrder) {
    listen();
    loop.runSync([&] { acceptOne(); });
    client = connectClient();
    ASSERT_TRUE(waitOnLoop(loop, [&] { return !connects.empty(); }));
    loop.runSync([&] { sendOn(*client, 7, "0123456789"); });
    ASSERT_TRUE(waitOnLoop(loop, [&] { return !accepted.sockets.empty(); }));
    // 65536 bytes for a message of 10, so the first receive can finish only by settling for what
    // is there.
    std::vector<char> big(64 * 1024);
    std::vector<char> first(10);
    std::vector<char> second(10);
    Outcomes outcomes;
    // Without fill: what has arrived, though the buffer is far larger than the ring.
    loop.runSync([&] {
        const MutableBuffer into{big.data(), big.size()};
        accepted.sockets[0]->receive(&into, 1, false,
                                     makeDelegate<&Outcomes::onReceive>(&outcomes));
    });
    ASSERT_TRUE(waitOnLoop(loop, [&] { return outcomes.receives.size() == 1; }));
    // With fill: waits for all 20 bytes across three messages, first buffer first.
    loop.runSync([&] {
        EXPECT_EQ(outcomes.receives[0].bytes, 10u);
        EXPECT_EQ(std::string(big.data(), 10), "0123456789");
        // The two buffers hold 20 bytes together. The 6 bytes of "abcdef" do not fill them, so
        // this receive has to stay open.
        const MutableBuffer into[2] = {{first.data(), first.size()},
                                       {second.data(), second.size()}};
        accepted.sockets[0]->receive(into, 2, true, makeDelegate<&Outcomes::onReceive>(&outcomes));
        sendOn(*client, 7, "abcdef");
    });
    // Two finished sends mean that "abcdef" has been given to the library. Draining the loop then
    // lets a receive that completes too early show itself.
    ASSERT_TRUE(waitOnLoop(loop, [&] { return clientSends.sends.size() == 2; }));
    testing::drainLoop(loop);
    loop.runSync([&] {
        EXPECT_EQ(outcomes.receives.size(), 1u) << "completed before the buffers were full";
        // Now 6 + 20 bytes have been sent: the first buffer takes abcdef and ghij, the second
        // klmnopqrst, and uvwxyz stays unread.
        sendOn(*client, 7, "ghijklmnopqrstuvwxyz");
    });
    ASSERT_TRUE(waitOnLoop(loop, [&] { return outcomes.receives.size() == 2; }));
    loop.runSync([&] {
        EXPECT_EQ(outcomes.receives[1].bytes, 20u);
        EXPECT_EQ(outcomes.receives[1].error, 0);
        EXPECT_EQ(std::string(first.begin(), first.end()), "abcdefghij");
        EXPECT_EQ(std::string(second.begin(), second.end()), "klmnopqrst");
    });
}

TEST_F(SctpUdpListenerTest, SlowReaderPushesBackOnTheAssociationWithoutLosingData) {
    listen();
    loop.runSync([&] { acceptOne(); });
    client = connectClient();
    ASSERT_TRUE(waitOnLoop(loop, [&] { return !connects.empty(); }));
    // Far more than a stream's ring, sent while nobody reads the stream.
    constexpr size_t kLength = 2 * 1024 * 1024;
    std::vector<uint8_t> data(kLength);
    // Each byte follows from its offset, so that lost or reordered data can break the final
    // comparison.
    for (size_t i = 0; i < kLength; ++i) {
        data[i] = testing::SctpStreamClient::byteOf(3, i);
    }
    loop.runSync([&] {
        // One send of 2 MiB. data must stay alive and unchanged until it completes, since the
        // socket copies only the buffer descriptions.
        const ConstBuffer all{data.data(), data.size()};
        client->sendOnStream(3, &all, 1, makeDelegate<&Outcomes::onSend>(&clientSends));
    });
    ASSERT_TRUE(waitOnLoop(loop, [&] { return !accepted.sockets.empty(); }));
    testing::drainLoop(loop);
    std::vector<uint8_t> received;
    std::vector<uint8_t> buffer(4096);
    Outcomes outcomes;
    std::function<void()> readMore;
    readMore = [&] {
        const MutableBuffer into{buffer.data(), buffer.size()};
        // Cleared so that the wait below sees only this receive's result and does not append the
        // same bytes twice.
        outcomes.receives.clear();
        accepted.sockets[0]->receive(&into, 1, false,
                                     makeDelegate<&Outcomes::onReceive>(&outcomes));
    };
    loop.runSync([&] {
        // This is the test for pushback: a send without an error completes only when its last byte
        // has been accepted, which must not happen while nobody reads.
        EXPECT_TRUE(clientSends.sends.empty()) << "the whole send went while nobody read";
        readMore();
    });
    ASSERT_TRUE(waitOnLoop(
        loop,
        [&] {
            // Each poll takes at most one finished receive of up to 4096 bytes, so 2 MiB needs at
            // least 512 of them. The bytes are copied out before readMore reuses the buffer.
            if (!outcomes.receives.empty() && outcomes.receives[0].error == 0) {
                received.insert(received.end(), buffer.begin(),
                                buffer.begin() + outcomes.receives[0].bytes);
                readMore();
            }
            return received.size() >= kLength;
        },
        30s));
    EXPECT_TRUE(received == data);
}

TEST_F(SctpUdpListenerTest, LinkDownEndsTheAcceptedStreamsAndPendingAcceptsOnce) {
    listen();
    loop.runSync([&] {
        acceptOne();
        acceptOne();
    });
    client = connectClient();
    ASSERT_TRUE(waitOnLoop(loop, [&] { return !connects.empty(); }));
    loop.runSync([&] { sendOn(*client, 1, "one"); });
    // The first send has to be finished before the next sendOn, which would otherwise throw.
    ASSERT_TRUE(waitOnLoop(loop, [&] { return clientSends.sends.size() == 1; }));
    loop.runSync([&] { sendOn(*client, 2, "two"); });
    ASSERT_TRUE(waitOnLoop(loop, [&] { return accepted.sockets.size() == 2; }));
    Outcomes outcomes;
    Accepted later;
    std::vector<char> in(64);
    // 4 MiB that the client never reads, so the send is still pending when the link goes down.
    const std::vector<uint8_t> out(4 * 1024 * 1024, 'o');
    // Both messages are three bytes long, so a receive with fill takes exactly one of them and
    // leaves its stream empty.
    std::vector<char> drain(3);
    loop.runSync([&] {
        // Read what is there, so the next receive is left waiting.
        for (const auto& stream : accepted.sockets) {
            const MutableBuffer into{drain.data(), drain.size()};
            stream->receive(&into, 1, true, {});
        }
    });
    testing::drainLoop(loop);
    loop.runSync([&] {
        for (const auto& stream : accepted.sockets) {
            // The receives can share one buffer because both are expected to end with zero bytes.
            const MutableBuffer into{in.data(), in.size()};
            stream->receive(&into, 1, false, makeDelegate<&Outcomes::onReceive>(&outcomes));
        }
        const ConstBuffer from{out.data(), out.size()};
        accepted.sockets[0]->send(&from, 1, makeDelegate<&Outcomes::onSend>(&outcomes));
        listener->accept(makeDelegate<&Accepted::onAccept>(&later));
        // Two receives, a send and an accept are open at this point. The second goDown must add
        // nothing, which the counts below check.
        channel->goDown();
        channel->goDown();
    });
    testing::drainLoop(loop);
    ASSERT_TRUE(waitOnLoop(loop, [&] { return outcomes.receives.size() == 2; }));
    // One more pass after both results, so that a repeated completion would be recorded before the
    // counts are read.
    testing::drainLoop(loop);
    loop.runSync([&] {
        for (const auto& received : outcomes.receives) {
            EXPECT_EQ(received.bytes, 0u);
            EXPECT_EQ(received.error, kLinkLost);
            EXPECT_TRUE(received.endOfStream);
        }
        ASSERT_EQ(outcomes.sends.size(), 1u);
        EXPECT_EQ(outcomes.sends[0].second, kLinkLost);
        // A send cut short reports how many bytes went before the link was lost, which must be
        // fewer than all 4194304.
        EXPECT_LT(outcomes.sends[0].first, out.size());
        // The open accept is also completed once, with the error and a null socket.
        EXPECT_EQ(later.errors, std::vector<int>{kLinkLost});
        EXPECT_EQ(later.sockets, std::vector<std::shared_ptr<AsyncSocket>>{nullptr});
        EXPECT_THROW(listener->listen(1), SocketError);
    });
}

TEST_F(SctpUdpListenerTest, ClosedAssociationEndsItsStreamsOnceAndANewOneReplacesIt) {
    listen();
    // Capture and level are set before an association exists, so that the lines about the new
    // stream and the ended association are recorded.
    testing::LogCapture log("sctpudpstreamsched");
    log::setLogLevel("sctpudpstreamsched", log::Info);
    loop.runSync([&] { acceptOne(); });
    client = connectClient();
    ASSERT_TRUE(waitOnLoop(loop, [&] { return !connects.empty(); }));
    loop.runSync([&] { sendOn(*client, 4, "last words"); });
    // The socket posts its send step, so the test waits until the message has been given to the
    // library before it releases the client.
    ASSERT_TRUE(waitOnLoop(loop, [&] { return clientSends.sends.size() == 1; }));
    ASSERT_TRUE(waitOnLoop(loop, [&] { return accepted.sockets.size() == 1; }));
    // Releasing the client closes its library socket, which ends the association from the far
    // side.
    loop.runSync([&] { client.reset(); });
    std::vector<char> in(64);
    Outcomes outcomes;
    loop.runSync([&] {
        // A 10 byte message cannot fill these 64 bytes, so it takes the end of the stream to
        // complete this receive.
        const MutableBuffer into{in.data(), in.size()};
        accepted.sockets[0]->receive(&into, 1, true, makeDelegate<&Outcomes::onReceive>(&outcomes));
    });
    // What came before the close is delivered with the end of the stream.
    ASSERT_TRUE(waitOnLoop(loop, [&] { return !outcomes.receives.empty(); }));
    // These extra turns give a read loop that keeps running after the close time to log its line
    // again.
    for (int i = 0; i < 5; ++i) {
        testing::drainLoop(loop);
    }
    loop.runSync([&] {
        ASSERT_EQ(outcomes.receives.size(), 1u);
        EXPECT_EQ(outcomes.receives[0].bytes, 10u);
        EXPECT_EQ(outcomes.receives[0].error, 0);
        EXPECT_TRUE(outcomes.receives[0].endOfStream);
        EXPECT_EQ(std::string(in.data(), 10), "last words");
        const auto lines = log.texts();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& text) {
                                    return text.find("Association ended") != std::string::npos;
                                }),
                  1)
            << "the read loop went on after the association closed";
        EXPECT_TRUE(log.contains("New SCTP SID Detected 4"));
        log::resetLogLevels();
        // The first accept was used up by the old stream, so the new association needs one of its
        // own.
        acceptOne();
    });
    // A second association from a new client socket takes over.
    client = connectClient();
    ASSERT_TRUE(waitOnLoop(loop, [&] { return connects.size() == 2; }));
    // Stream id 4 is used again on purpose: the new association must yield a new socket for it.
    loop.runSync([&] { sendOn(*client, 4, "again"); });
    ASSERT_TRUE(waitOnLoop(loop, [&] { return accepted.sockets.size() == 2; }));
    loop.runSync([&] {
        EXPECT_NE(accepted.sockets[1], accepted.sockets[0]);
        // The old stream socket outlived its association: it ends at once.
        const MutableBuffer into{in.data(), in.size()};
        accepted.sockets[0]->receive(&into, 1, false,
                                     makeDelegate<&Outcomes::onReceive>(&outcomes));
        // Both receives write into the same buffer, so only their byte counts and end flags are
        // checked.
        accepted.sockets[1]->receive(&into, 1, false,
                                     makeDelegate<&Outcomes::onReceive>(&outcomes));
    });
    ASSERT_TRUE(waitOnLoop(loop, [&] { return outcomes.receives.size() == 3; }));
    loop.runSync([&] {
        // The order of the two completions is not fixed, so entries 1 and 2 are searched: one must
        // be the empty end of the old stream, the other the 5 bytes of "again". Entry 0 belongs to
        // the earlier receive.
        EXPECT_TRUE(std::any_of(outcomes.receives.begin() + 1, outcomes.receives.end(),
                                [](const auto& r) { return r.bytes == 0 && r.endOfStream; }));
        EXPECT_TRUE(std::any_of(outcomes.receives.begin() + 1, outcomes.receives.end(),
                                [](const auto& r) { return r.bytes == 5 && !r.endOfStream; }));
    });
}

}  // namespace
}  // namespace quorvel
