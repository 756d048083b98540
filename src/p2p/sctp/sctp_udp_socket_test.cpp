/*
 * Tests the SCTP stream socket from two sides. One fixture puts a socket on a channel that drops
 * everything, so an association can never form and pending operations, refusals and option
 * defaults can be checked without a peer. The other joins two ICE sessions in one process, accepts
 * the client's association on the far link, and then moves real data, peeks at a stream or takes
 * the peer away. Calls on the sockets and links run inside runSync or waitOnLoop, because the
 * classes belong to the reactor thread. Completions are recorded in small structs that the tests
 * read back on that same thread, usually after a drain has let queued steps run.
 */
#include "p2p/sctp/sctp_udp_socket.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <usrsctp.h>

#include "foundation/net/socket_error.h"
#include "p2p/ice/net_session.h"
#include "p2p/ice/session.h"
#include "p2p/sctp/sctp_ice_session_link.h"
#include "p2p/sctp/sctp_link_timing.h"
#include "p2p/sctp/sctp_udp_service.h"
#include "platform/net/socket_numbers.h"
#include "tests/support/ice_session_pair.h"
#include "tests/support/loop_wait.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/sctp_raw_sockets.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::waitOnLoop;

// state() on a data channel returns a plain int, so the session states are converted once here.
constexpr int kConnected = static_cast<int>(ice::SessionState::Connected);
constexpr int kFailed = static_cast<int>(ice::SessionState::Failed);
// connectPair listens on this port and the client connects to it; both sides have to use the same
// value for the association to form.
constexpr uint16_t kStreamPort = 8887;
const SocketAddress kStreamAddress(inet::PointToPoint, std::string(), kStreamPort);

// A connected data channel that drops what it is given; the test moves its state.
class StillChannel : public ice::IceDataChannel {
public:
    void setStateHandler(std::function<void()> handler) override {
        stateHandler = std::move(handler);
    }
    void send(const void*, size_t) override {}
    void setReceiveHandler(const ReceiveHandler&) override {}
    int state() override { return currentState; }
    SocketAddress localAddress() override { return SocketAddress(); }
    SocketAddress remoteAddress() override { return SocketAddress(); }
    // The state changes before the handler runs, so a handler that asks state() already sees the
    // failure. A handler must be installed first, since calling an empty std::function throws, and
    // the call runs on the caller's thread, which is why the tests call this inside runSync.
    void goDown() {
        currentState = kFailed;
        stateHandler();
    }
    int currentState = kConnected;
    std::function<void()> stateHandler;
};

// Counts calls instead of setting a flag, so a second link-down report would show up as 2.
struct DownCounter {
    void onDown() { ++calls; }
    int calls = 0;
};

// Keeps every completion in order rather than just the latest, so the vector sizes prove that an
// operation completed exactly once. The delegates hold a pointer to this object, so it has to
// outlive the operations that were given it, or those must be cancelled or their socket destroyed
// first.
struct Completions {
    void onConnect(bool connected) { connects.push_back(connected); }
    void onSend(size_t bytes, int error) { sends.push_back({bytes, error}); }
    void onReceive(size_t bytes, int error, bool endOfStream) {
        receives.push_back({bytes, error, endOfStream});
    }
    std::vector<bool> connects;
    std::vector<std::pair<size_t, int>> sends;
    struct Received {
        size_t bytes;
        int error;
        bool endOfStream;
    };
    std::vector<Received> receives;
};

// Builds service, link and socket in dependency order on the reactor thread and releases them
// there in reverse. The loop is the first member and so is destroyed last, after the objects that
// use its reactor.
class SctpUdpSocketOnStillLinkTest : public ::testing::Test {
protected:
    SctpUdpSocketOnStillLinkTest() {
        loop.runSync([this] {
            service = std::make_shared<SctpUdpService>(loop.reactor());
            channel = std::make_shared<StillChannel>();
            link = std::make_shared<SctpIceSessionLink>(loop.reactor(), service, channel);
            socket = link->createSctpSocket(inet::PointToPoint);
        });
    }
    ~SctpUdpSocketOnStillLinkTest() override {
        loop.runSync([this] {
            socket.reset();
            link.reset();
            service.reset();
        });
    }

    testing::ReactorThread loop;
    std::shared_ptr<SctpUdpService> service;
    std::shared_ptr<StillChannel> channel;
    std::shared_ptr<SctpIceSessionLink> link;
    std::shared_ptr<SctpUdpSocket> socket;
    Completions done;
};

// Puts a connect, a receive and a send in flight together, then reports the link down twice. Each
// operation must complete once with the link-lost error, and the second report must add nothing.
TEST_F(SctpUdpSocketOnStillLinkTest, LinkDownCompletesEveryPendingOperationOnceWithLinkLost) {
    // Both buffers live in the test body, not in the lambda, because the socket keeps only
    // descriptors pointing at these bytes until the operations complete.
    std::vector<uint8_t> in(64);
    // More than the library queues before the association is up, so the send waits.
    const std::vector<uint8_t> out(4 * 1024 * 1024, 'x');
    loop.runSync([&] {
        socket->connect(kStreamAddress, makeDelegate<&Completions::onConnect>(&done));
        EXPECT_TRUE(done.connects.empty()) << "completed inside connect";
        const MutableBuffer into{in.data(), in.size()};
        socket->receive(&into, 1, false, makeDelegate<&Completions::onReceive>(&done));
        const ConstBuffer from{out.data(), out.size()};
        socket->send(&from, 1, makeDelegate<&Completions::onSend>(&done));
    });
    // The association cannot come up over a channel that drops everything.
    loop.runSync([&] { channel->goDown(); });
    // The channel runs its handler again although it has already failed; a socket or link that did
    // not remember being down would complete operations a second time.
    loop.runSync([&] { channel->goDown(); });
    // Lets the steps posted by the link loss run, along with any wrongly repeated completion,
    // before the counts are checked.
    testing::drainLoop(loop);
    loop.runSync([&] {
        EXPECT_EQ(done.connects, std::vector<bool>{false});
        ASSERT_EQ(done.receives.size(), 1u);
        EXPECT_EQ(done.receives[0].error, static_cast<int>(sockopt::kErrorLinkLost));
        EXPECT_TRUE(done.receives[0].endOfStream);
        ASSERT_EQ(done.sends.size(), 1u);
        EXPECT_EQ(done.sends[0].second, static_cast<int>(sockopt::kErrorLinkLost));
        // The byte count is what was handed over before the loss. It may be anything from 0 up,
        // but never the full 4 MiB, as the send was still waiting.
        EXPECT_LT(done.sends[0].first, out.size());

        // Afterwards the socket refuses what needs the library, and a connect fails
        // through the reactor.
        for (const auto& call : std::vector<std::pair<std::string, std::function<void()>>>{
                 {"bind: Link down (116)", [&] { socket->bind(kStreamAddress); }},
                 {"setSockOpt: Link down (116)", [&] { socket->setSockOpt(132, 1, "abcd", 4); }},
                 {"getSockOpt: Link down (116)",
                  [&] {
                      char value[4];
                      socket->getSockOpt(0xFFFF, 0x1008, value, 4);
                  }},
                 {"peekSid: Link down (116)", [&] { socket->peekSid({}); }},
             }) {
            try {
                call.second();
                ADD_FAILURE() << "no error for " << call.first;
            } catch (const SocketError& error) {
                // Both parts of the error are checked: the numeric code, and the text made of the
                // operation name, the reason and the code in brackets. The empty peek handler does
                // no harm here because the call throws before anything is stored for later.
                EXPECT_EQ(error.code(), sockopt::kErrorLinkLost);
                EXPECT_EQ(std::string(error.what()), call.first);
            }
        }
        socket->connect(kStreamAddress, makeDelegate<&Completions::onConnect>(&done));
        // Still 1 right after the call: the failed connect is not reported from inside connect.
        // The next runSync body then expects the second false.
        EXPECT_EQ(done.connects.size(), 1u);
        EXPECT_THROW(link->createSocket(inet::PointToPoint, inet::Stream, 0), SocketError);
    });
    loop.runSync([&] { EXPECT_EQ(done.connects, (std::vector<bool>{false, false})); });
}

// What a socket and a listener hand on to their associations, as the library
// reads it back.
TEST_F(SctpUdpSocketOnStillLinkTest, SocketsAndListenersStartWithTheTimingOfALinkBetweenTwoHosts) {
    loop.runSync([&] {
        std::shared_ptr<AsyncListener> listener =
            link->createListener(inet::PointToPoint, inet::Stream, 0);
        // Runs the same checks on both objects; the lambdas hide that one is a socket and the
        // other a listener.
        for (const auto& [name, read] :
             std::vector<std::pair<const char*, std::function<size_t(int, void*, size_t)>>>{
                 {"socket",
                  [&](int option, void* value, size_t length) {
                      return socket->getSockOpt(IPPROTO_SCTP, option, value, length);
                  }},
                 {"listener",
                  [&](int option, void* value, size_t length) {
                      return listener->getSockOpt(IPPROTO_SCTP, option, value, length);
                  }},
             }) {
            SCOPED_TRACE(name);
            // The structures are zeroed so that they name no association and no peer address. The
            // library then answers with the endpoint's own defaults, which are what later
            // associations inherit.
            sctp_rtoinfo rto{};
            read(SCTP_RTOINFO, &rto, sizeof rto);
            EXPECT_EQ(rto.srto_initial, SctpLinkTiming::kInitialRtoMs);
            EXPECT_EQ(rto.srto_min, SctpLinkTiming::kMinRtoMs);
            EXPECT_EQ(rto.srto_max, SctpLinkTiming::kMaxRtoMs);
            sctp_assocparams association{};
            read(SCTP_ASSOCINFO, &association, sizeof association);
            EXPECT_EQ(association.sasoc_asocmaxrxt, SctpLinkTiming::kMaxRetransmissions);
            sctp_paddrparams path{};
            read(SCTP_PEER_ADDR_PARAMS, &path, sizeof path);
            EXPECT_EQ(path.spp_hbinterval, SctpLinkTiming::kHeartbeatIntervalMs);
            // The path limit equals the association limit set above, so with a single path neither
            // gives up at a lower count than the other.
            EXPECT_EQ(path.spp_pathmaxrxt, SctpLinkTiming::kMaxRetransmissions);
            sctp_initmsg init{};
            read(SCTP_INITMSG, &init, sizeof init);
            EXPECT_EQ(init.sinit_max_attempts, SctpLinkTiming::kMaxInitAttempts);
            EXPECT_EQ(init.sinit_max_init_timeo, SctpLinkTiming::kMaxInitRtoMs);
        }
    });
}

// Bad arguments and unsupported calls must throw from the call itself and leave no operation
// behind. That is why a valid connect is still accepted after the refused one, and why nothing is
// ever recorded in done.
TEST_F(SctpUdpSocketOnStillLinkTest, MisuseIsRefusedAtOnce) {
    // Declared outside the runSync body because the last connect keeps a delegate to it after that
    // body has returned.
    Completions later;
    loop.runSync([&] {
        const ConstBuffer empty{nullptr, 0};
        std::vector<uint8_t> in(4);
        const MutableBuffer none{in.data(), 0};
        char value[4] = {};
        EXPECT_THROW(link->createSocket(inet::IPv4, inet::Stream, 0), std::invalid_argument);
        EXPECT_THROW(socket->connect(SocketAddress(inet::IPv4, "127.0.0.1", 1),
                                     makeDelegate<&Completions::onConnect>(&done)),
                     std::invalid_argument);
        EXPECT_THROW(socket->bind(SocketAddress(inet::IPv4, "127.0.0.1", 1)),
                     std::invalid_argument);
        EXPECT_THROW(socket->send(&empty, 1, makeDelegate<&Completions::onSend>(&done)),
                     std::invalid_argument);
        EXPECT_THROW(socket->receive(&none, 1, false, makeDelegate<&Completions::onReceive>(&done)),
                     std::invalid_argument);
        EXPECT_THROW(socket->sendTo(kStreamAddress, &empty, 1), std::logic_error);
        EXPECT_THROW(socket->receiveFrom(&none, 1, {}), std::logic_error);
        try {
            // The same option is read twice: 2 bytes of room fail with code 22, while 4 bytes
            // succeed and return the length written, 4.
            socket->getSockOpt(0xFFFF, 0x1008, value, 2);
            ADD_FAILURE() << "short option buffer accepted";
        } catch (const SocketError& error) {
            EXPECT_EQ(error.code(), 22u);
        }
        EXPECT_EQ(socket->getSockOpt(0xFFFF, 0x1008, value, 4), 4u);
        int type = 0;
        // Copied out with memcpy because a char array need not be aligned for an int.
        std::memcpy(&type, value, sizeof type);
        EXPECT_EQ(type, 5);

        // A connect that is still pending blocks another one; the second call throws and leaves
        // the first in place until cancel.
        socket->connect(kStreamAddress, makeDelegate<&Completions::onConnect>(&done));
        EXPECT_THROW(socket->connect(kStreamAddress, makeDelegate<&Completions::onConnect>(&done)),
                     std::logic_error);
        // Cancel forgets the connect; a new one is accepted and the old never completes.
        socket->cancel();
        socket->connect(kStreamAddress, makeDelegate<&Completions::onConnect>(&later));
    });
    testing::drainLoop(loop);
    loop.runSync([&] { EXPECT_TRUE(done.connects.empty()); });
}

// Two of our own ICE sessions on loopback, one link on each, a client socket
// connected through one and the association it opens taken over on the other.
class SctpUdpSocketOverIceTest : public ::testing::Test {
protected:
    // The session pair is built on the loop, so loop must stay declared before sessions.
    SctpUdpSocketOverIceTest() : sessions(loop) {}
    ~SctpUdpSocketOverIceTest() override {
        loop.runSync([this] {
            client.reset();
            server.reset();
            // The listener is a raw library socket with no owner object, so it is closed by hand.
            // A test that closes it earlier has to set it to null, or it would be closed twice
            // here.
            if (listener != nullptr) {
                usrsctp_close(listener);
            }
            clientLink.reset();
            serverLink.reset();
            service.reset();
        });
    }

    // Brings up ICE first, then a link on each session, then the listener, and only then the
    // client's connect, so the listener exists when the association request arrives. Returns with
    // client and server both usable.
    void connectPair() {
        ASSERT_TRUE(sessions.connect());
        loop.runSync([this] {
            service = std::make_shared<SctpUdpService>(loop.reactor());
            clientLink =
                std::make_shared<SctpIceSessionLink>(loop.reactor(), service, sessions.controlling);
            serverLink =
                std::make_shared<SctpIceSessionLink>(loop.reactor(), service, sessions.controlled);
            listener = testing::openSctpSocket(serverLink->handle(), kStreamPort);
            ASSERT_EQ(usrsctp_listen(listener, 1), 0);
            client = clientLink->createSctpSocket(inet::PointToPoint);
            client->connect(kStreamAddress, makeDelegate<&Completions::onConnect>(&done));
        });
        // The client's completion and the accepted socket can appear in either order, so the wait
        // needs both. Accept is polled and gives null until an association is ready; the server
        // check keeps it from accepting again after that.
        ASSERT_TRUE(waitOnLoop(loop, [this] {
            if (server == nullptr) {
                if (struct socket* accepted = usrsctp_accept(listener, nullptr, nullptr)) {
                    server = std::make_shared<SctpUdpSocket>(loop.reactor(), accepted,
                                                             serverLink->handle());
                }
            }
            return server != nullptr && !done.connects.empty();
        }));
        loop.runSync([this] {
            EXPECT_EQ(done.connects, std::vector<bool>{true});
            EXPECT_EQ(client->remoteAddress(), kStreamAddress);
            // The two addresses differ in level: remoteAddress is the SCTP address given to
            // connect, transportAddress is where the ICE session underneath sends.
            EXPECT_EQ(client->transportAddress(), sessions.controlling->remoteAddress());
        });
    }

    testing::ReactorThread loop;
    testing::IceSessionPair sessions;
    std::shared_ptr<SctpUdpService> service;
    std::shared_ptr<SctpIceSessionLink> clientLink;
    std::shared_ptr<SctpIceSessionLink> serverLink;
    struct socket* listener = nullptr;
    std::shared_ptr<SctpUdpSocket> client;
    std::shared_ptr<SctpUdpSocket> server;
    Completions done;
};

// Sends one large buffer and reads whatever has arrived into a small one until all
// of it is in, checking every byte.
class Transfer {
public:
    Transfer(SctpUdpSocket& from, SctpUdpSocket& to, size_t length, uint8_t seed)
        : from_(from), to_(to), data_(length) {
        // The i * 7 part alone repeats every 256 bytes, so i / 4093 is added to make shifted
        // blocks visible. With seed 1, byte 0 is 1 and byte 4096 is 28672 + 1 + 1 = 28674, which
        // is 2 modulo 256; without the last term both would be 1.
        for (size_t i = 0; i < length; ++i) {
            data_[i] = static_cast<uint8_t>(i * 7 + seed + i / 4093);
        }
    }
    void start() {
        const ConstBuffer all{data_.data(), data_.size()};
        from_.send(&all, 1, makeDelegate<&Transfer::onSent>(this));
        readMore();
    }
    // Demands exact equality, so surplus bytes keep this false and the waiting test times out
    // instead of passing.
    bool finished() const { return sentDone_ && received_ == data_.size(); }
    bool sendDone() const { return sentDone_; }
    int sendError() const { return sendError_; }
    // Stays 0 until the send completes, as progress is not reported along the way.
    size_t sent() const { return sent_; }
    size_t received() const { return received_; }
    int errors() const { return errors_; }
    size_t mismatches() const { return mismatches_; }

private:
    // Called again from onReceived, so the socket must have let go of the finished receive before
    // it runs the handler. With 16 KiB per receive, 8 MiB takes at least 512 rounds.
    void readMore() {
        const MutableBuffer into{buffer_.data(), buffer_.size()};
        to_.receive(&into, 1, false, makeDelegate<&Transfer::onReceived>(this));
    }
    void onSent(size_t bytes, int error) {
        sent_ = bytes;
        sendError_ = error;
        errors_ += error != 0;
        sentDone_ = true;
    }
    void onReceived(size_t bytes, int error, bool endOfStream) {
        // The second condition stops the comparison at the end of the expected data if more
        // arrives than was sent.
        for (size_t i = 0; i < bytes && received_ + i < data_.size(); ++i) {
            mismatches_ += buffer_[i] != data_[received_ + i];
        }
        received_ += bytes;
        errors_ += error != 0;
        // Stops asking after an error, the end of the stream or the last expected byte, so no
        // receive is left pending after a complete transfer.
        if (!endOfStream && error == 0 && received_ < data_.size()) {
            readMore();
        }
    }

    SctpUdpSocket& from_;
    SctpUdpSocket& to_;
    std::vector<uint8_t> data_;
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(16 * 1024);
    size_t sent_ = 0;
    size_t received_ = 0;
    bool sentDone_ = false;
    int sendError_ = 0;
    int errors_ = 0;
    size_t mismatches_ = 0;
};

// Both directions run at once on one association. The seeds differ, so bytes delivered to the
// wrong direction would count as mismatches.
TEST_F(SctpUdpSocketOverIceTest, CarriesEightMebibytesEachWayIntact) {
    connectPair();
    constexpr size_t kLength = 8 * 1024 * 1024;
    Transfer up(*client, *server, kLength, 1);
    Transfer down(*server, *client, kLength, 2);
    loop.runSync([&] {
        up.start();
        down.start();
    });
    EXPECT_TRUE(waitOnLoop(
        loop, [&] { return up.finished() && down.finished(); }, 60s))
        << up.sent() << "/" << up.received() << " " << down.sent() << "/" << down.received();
    loop.runSync([&] {
        EXPECT_EQ(up.sent(), kLength);
        EXPECT_EQ(down.sent(), kLength);
        EXPECT_EQ(up.mismatches() + down.mismatches(), 0u);
        EXPECT_EQ(up.errors() + down.errors(), 0);
    });
}

// Takes the peer away during a 64 MiB send and expects the client to notice by itself, through the
// ICE session's live checks. The send must fail part way, the link must report down once, and
// later use must get the link-lost error.
TEST_F(SctpUdpSocketOverIceTest, LinkLostMidTransferCompletesTheSocketsOperationsOnce) {
    connectPair();
    constexpr size_t kLength = 64 * 1024 * 1024;
    Transfer up(*client, *server, kLength, 3);
    DownCounter down;
    Completions pending;
    std::vector<uint8_t> in(16);
    const MutableBuffer into{in.data(), in.size()};
    loop.runSync([&] {
        // The pair exposes the general session type, and the idle time is set on the concrete one.
        // A short idle of 200 ms makes the check start soon after the peer falls silent.
        std::static_pointer_cast<ice::NetSession>(sessions.controlling)
            ->setLiveCheckIdle(Duration::milliseconds(200));
        clientLink->setLinkDownHandler(makeDelegate<&DownCounter::onDown>(&down));
        up.start();
    });
    // Waiting for more than 1 MiB makes sure that data is flowing and that most of the 64 MiB is
    // still outstanding when the peer goes.
    ASSERT_TRUE(waitOnLoop(loop, [&] { return up.received() > 1024 * 1024; }));
    // The peer vanishes without a word: its link goes first, so nothing it sends
    // while closing reaches this side.
    loop.runSync([&] {
        serverLink.reset();
        // The transfer still holds a reference to this socket. It is not used again, because reads
        // are renewed only from a receive completion and a destroyed socket delivers none.
        server.reset();
        usrsctp_close(listener);
        listener = nullptr;
        sessions.controlled.reset();
    });
    // Idle time, then one live check's retransmissions.
    ASSERT_TRUE(waitOnLoop(
        loop, [&] { return up.sendDone(); }, 20s));
    testing::drainLoop(loop);
    loop.runSync([&] {
        EXPECT_FALSE(clientLink->isUp());
        EXPECT_EQ(down.calls, 1);
        EXPECT_LT(up.sent(), kLength);
        EXPECT_EQ(up.sendError(), static_cast<int>(sockopt::kErrorLinkLost));
        EXPECT_THROW(clientLink->createSocket(inet::PointToPoint, inet::Stream, 0), SocketError);
        // A receive started after the loss does not throw, unlike createSocket; it completes
        // through the reactor with the link-lost error and end of stream.
        client->receive(&into, 1, false, makeDelegate<&Completions::onReceive>(&pending));
    });
    testing::drainLoop(loop);
    loop.runSync([&] {
        ASSERT_EQ(pending.receives.size(), 1u);
        EXPECT_EQ(pending.receives[0].error, static_cast<int>(sockopt::kErrorLinkLost));
        EXPECT_TRUE(pending.receives[0].endOfStream);
    });
}

struct Peeks {
    void onPeek(uint16_t streamId, int error, bool endOfStream) {
        seen.push_back({streamId, error, endOfStream});
    }
    struct Seen {
        uint16_t streamId;
        int error;
        bool endOfStream;
    };
    std::vector<Seen> seen;
};

// Peeks before anything is sent, sends one message on stream 5, and then reads it normally.
// Getting the whole text afterwards shows that the peek took nothing from the socket.
TEST_F(SctpUdpSocketOverIceTest, PeekSidWaitsForTheNextMessageAndLeavesItInPlace) {
    connectPair();
    Peeks peeks;
    const std::string text = "on stream five";
    std::vector<char> in(64);
    loop.runSync([&] {
        EXPECT_EQ(server->lastStreamId(), 0xFFFF);
        server->peekSid(makeDelegate<&Peeks::onPeek>(&peeks));
    });
    // Gives a peek that completes too early the chance to be recorded before the check that none
    // has.
    testing::drainLoop(loop);
    loop.runSync([&] {
        EXPECT_TRUE(peeks.seen.empty()) << "reported before anything arrived";
        const ConstBuffer from{text.data(), text.size()};
        client->sendOnStream(5, &from, 1, makeDelegate<&Completions::onSend>(&done));
    });
    ASSERT_TRUE(waitOnLoop(loop, [&] { return !peeks.seen.empty(); }));
    loop.runSync([&] {
        ASSERT_EQ(peeks.seen.size(), 1u);
        EXPECT_EQ(peeks.seen[0].streamId, 5);
        EXPECT_EQ(peeks.seen[0].error, 0);
        EXPECT_FALSE(peeks.seen[0].endOfStream);
        // The peek alone has already stored the stream id; no receive has run yet.
        EXPECT_EQ(server->lastStreamId(), 5);
        const MutableBuffer into{in.data(), in.size()};
        server->receive(&into, 1, false, makeDelegate<&Completions::onReceive>(&done));
    });
    ASSERT_TRUE(waitOnLoop(loop, [&] { return !done.receives.empty(); }));
    // The 64-byte buffer is larger than the 14-byte text, so the receive completes at the end of
    // the message and the byte count marks where the text stops.
    loop.runSync([&] { EXPECT_EQ(std::string(in.data(), done.receives[0].bytes), text); });
}

}  // namespace
}  // namespace quorvel
