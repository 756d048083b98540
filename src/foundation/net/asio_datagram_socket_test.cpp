/*
 * Runs datagram sockets on a real reactor thread against the system's own network stack: loopback
 * pairs, a virtual link in a network namespace, and a socat echo process. A test starts operations
 * on the loop or under the reactor lock, waits on its own thread for the recorder's counters, then
 * checks what the recorder stored. The lock must not be held while waiting, because completions
 * take it before they call the recorder.
 */
#include "foundation/net/asio_datagram_socket.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include "foundation/net/socket_functions.h"
#include "foundation/reactor/scoped_reactor_lock.h"
#include "tests/support/network_namespace.h"
#include "tests/support/peer_process.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/socat_peer.h"
#include "tests/support/socket_recorder.h"
#include "tests/support/wait.h"

namespace quorvel {
namespace {

using testing::ReactorThread;
using testing::SocketRecorder;
using testing::waitUntil;

// A link-local address with its scope, as getaddrinfo would give it.
SocketAddress SocketAddressWithScope(const std::string& text, uint32_t scope) {
    sockaddr_in6 raw;
    const SocketAddress plain(inet::IPv6, text, 0);
    std::memcpy(&raw, plain.sockAddr(), sizeof(raw));
    // The plain address carries no scope, so its raw form is copied out, changed and wrapped
    // again. Its port is 0, which lets the system choose one at bind.
    raw.sin6_scope_id = scope;
    return SocketAddress(reinterpret_cast<const sockaddr*>(&raw), sizeof(raw));
}

class DatagramSocketTest : public ::testing::Test {
protected:
    // Callers capture locals by reference and use the results straight afterwards, which relies on
    // runSync returning only when f has finished.
    void onLoop(const std::function<void()>& f) { loop.runSync(f); }

    // Two IPv4 sockets bound to loopback ports the system chose.
    void boundPair(std::shared_ptr<AsioDatagramSocket>& a, std::shared_ptr<AsioDatagramSocket>& b) {
        a = std::make_shared<AsioDatagramSocket>(loop.reactor(), inet::IPv4);
        b = std::make_shared<AsioDatagramSocket>(loop.reactor(), inet::IPv4);
        // Port 0 asks for a free port; localAddress later gives the one assigned.
        a->bind(SocketAddress(inet::IPv4, inet::Loopback, 0));
        b->bind(SocketAddress(inet::IPv4, inet::Loopback, 0));
    }

    // One datagram from `from` to `to`; returns what `to` received and records the
    // sender in `recorder`.
    std::string exchange(AsioDatagramSocket& from, AsioDatagramSocket& to,
                         const std::string& text) {
        char buffer[64] = {};
        const MutableBuffer in[] = {{buffer, sizeof(buffer)}};
        {
            // The receive is posted before the first send. The lock ends with this block, so that
            // the completion can take it during the wait below.
            ScopedReactorLock lock(*loop.reactor());
            to.receiveFrom(in, 1, recorder.receiveFromHandler());
        }
        // UDP may drop a datagram (a fresh link may not carry yet): send again until
        // one arrives, a bounded number of times.
        bool received = false;
        // At most 50 sends with 100 ms of waiting after each, about five seconds in all. The
        // single receive takes one datagram, so extra copies do not alter the result.
        for (int attempt = 0; attempt < 50 && !received; ++attempt) {
            {
                ScopedReactorLock lock(*loop.reactor());
                const ConstBuffer out[] = {{text.data(), text.size()}};
                from.sendTo(to.localAddress(), out, 1);
            }
            received =
                waitUntil([&] { return recorder.receives >= 1; }, std::chrono::milliseconds(100));
        }
        // An ASSERT would not compile here, since it needs a function returning void.
        EXPECT_TRUE(received);
        ScopedReactorLock lock(*loop.reactor());
        return std::string(buffer, recorder.receivedBytes);
    }

    ReactorThread loop;
    SocketRecorder recorder;
};

TEST_F(DatagramSocketTest, ReceiveFromGivesTheIpv4SenderAndPort) {
    std::shared_ptr<AsioDatagramSocket> a, b;
    onLoop([&] { boundPair(a, b); });
    EXPECT_EQ(exchange(*a, *b, "datagram"), "datagram");
    EXPECT_EQ(recorder.receiveError, 0);
    onLoop([&] {
        // The sender is compared with its port, which proves that the system-chosen port came back
        // along with the address.
        EXPECT_EQ(recorder.sender, a->localAddress());
        a.reset();
        b.reset();
    });
}

// Two link-local addresses on a veth link in a namespace of the test's own: the
// sender's scope must come back with its address.
TEST_F(DatagramSocketTest, ReceiveFromKeepsTheIpv6SendersScope) {
    bool ran = false;
    const bool entered = testing::runInNetworkNamespace([&] {
        // A veth link carries traffic only when both ends are up. With nodad the addresses skip
        // duplicate address detection and can be bound at once.
        testing::runCommand(
            "ip link add tv0 type veth peer name tv1 && ip link set tv0 up && ip link set tv1 up "
            "&& "
            "ip addr add fe80::a/64 dev tv0 nodad && ip addr add fe80::b/64 dev tv0 nodad");
        // The scope of a link-local address is the index of its interface, and 0 means that no
        // such interface was found.
        const uint32_t index = ::if_nametoindex("tv0");
        ASSERT_NE(index, 0u);
        const SocketAddress linkLocalA = SocketAddressWithScope("fe80::a", index);
        const SocketAddress linkLocalB = SocketAddressWithScope("fe80::b", index);
        // Made on this thread and not through onLoop: on Linux a socket belongs to the network
        // namespace of the thread that creates it.
        auto a = std::make_shared<AsioDatagramSocket>(loop.reactor(), inet::IPv6);
        auto b = std::make_shared<AsioDatagramSocket>(loop.reactor(), inet::IPv6);
        {
            ScopedReactorLock lock(*loop.reactor());
            a->bind(linkLocalA);
            b->bind(linkLocalB);
        }
        EXPECT_EQ(exchange(*a, *b, "scoped"), "scoped");
        // Held to the end of the lambda, so it covers both reading the recorder and releasing the
        // sockets.
        ScopedReactorLock lock(*loop.reactor());
        EXPECT_EQ(recorder.sender.addressString(), "fe80::a");
        EXPECT_EQ(recorder.sender.scopeId(), index);
        EXPECT_EQ(recorder.sender.port(), a->localAddress().port());
        a.reset();
        b.reset();
        // A failed ASSERT leaves only the lambda, so this flag shows that the body reached its
        // end.
        ran = true;
    });
    if (!entered) {
        GTEST_SKIP() << "*** SKIPPED: cannot make a network namespace (needs root)";
    }
    EXPECT_TRUE(ran);
}

TEST_F(DatagramSocketTest, ConnectedSendAndReceiveThroughASocatEcho) {
    TARVO_REQUIRE_PEER("socat");
    const auto peer = testing::SocatPeer::echo(testing::Transport::Udp);
    std::shared_ptr<AsioDatagramSocket> socket;
    char buffer[32] = {};
    const std::string text = "echo me";
    onLoop([&] {
        socket = std::make_shared<AsioDatagramSocket>(loop.reactor(), inet::IPv4);
        socket->connect(SocketAddress(inet::IPv4, peer->host(), peer->port()),
                        recorder.connectHandler());
    });
    ASSERT_TRUE(waitUntil([&] { return recorder.connects == 1; }));
    EXPECT_TRUE(recorder.connected);
    onLoop([&] {
        // Only the descriptor arrays end with this lambda; the bytes they point to are in the test
        // body and stay valid until completion. The receive asks for a complete fill of 32 bytes,
        // yet must finish with the 7 that arrive, as one datagram completes it.
        const MutableBuffer in[] = {{buffer, sizeof(buffer)}};
        socket->receive(in, 1, true, recorder.receiveHandler());
        // Two regions of 4 and 3 bytes leave as one datagram, so the echo returns all 7 together.
        const ConstBuffer out[] = {{text.data(), 4}, {text.data() + 4, 3}};
        socket->send(out, 2, recorder.sendHandler());
    });
    ASSERT_TRUE(waitUntil([&] { return recorder.receives == 1 && recorder.sends == 1; }));
    EXPECT_EQ(recorder.sentBytes, 7u);
    EXPECT_EQ(std::string(buffer, recorder.receivedBytes), text);
    onLoop([&] { socket.reset(); });
}

// Nothing listens: the system reports the refusal on the next receive, a
// recoverable error for a datagram socket.
TEST_F(DatagramSocketTest, RefusedDatagramIsARecoverableReceiveError) {
    const int port = testing::freePort(testing::Transport::Udp);
    std::shared_ptr<AsioDatagramSocket> socket;
    char buffer[8];
    onLoop([&] {
        socket = std::make_shared<AsioDatagramSocket>(loop.reactor(), inet::IPv4);
        // Connecting ties the socket to one peer, which is what lets the system report that peer's
        // refusal on it.
        socket->connect(SocketAddress(inet::IPv4, "127.0.0.1", port), recorder.connectHandler());
    });
    ASSERT_TRUE(waitUntil([&] { return recorder.connects == 1; }));
    onLoop([&] {
        const MutableBuffer in[] = {{buffer, sizeof(buffer)}};
        // Posted before the send, so the receive is already waiting when the refusal comes back.
        socket->receiveFrom(in, 1, recorder.receiveFromHandler());
        const ConstBuffer out[] = {{"x", 1}};
        socket->send(out, 1, recorder.sendHandler());
    });
    ASSERT_TRUE(waitUntil([&] { return recorder.receives == 1; }));
    EXPECT_EQ(recorder.receiveError, ECONNREFUSED);
    EXPECT_TRUE(classifySocketError(recorder.receiveError));
    // An error with no bytes has no sender to report, so the address is the empty one.
    EXPECT_FALSE(recorder.sender.isValid());
    EXPECT_EQ(recorder.receivedBytes, 0u);
    onLoop([&] { socket.reset(); });
}

TEST_F(DatagramSocketTest, BackToBackSendToCallsAllArriveIntact) {
    std::shared_ptr<AsioDatagramSocket> a, b;
    onLoop([&] {
        boundPair(a, b);
        // Each sendTo reuses one buffer: the datagram must be taken before it returns.
        char scratch[1];
        // All five datagrams go out before any receive is posted and wait in the queue of b. Had a
        // send kept a reference to scratch, several could arrive as 'e'.
        for (char c = 'a'; c <= 'e'; ++c) {
            scratch[0] = c;
            const ConstBuffer out[] = {{scratch, 1}};
            a->sendTo(b->localAddress(), out, 1);
        }
    });
    std::string got;
    for (int i = 0; i < 5; ++i) {
        char buffer[4];
        // Set back to zero before the next receive is posted; otherwise the wait would be
        // satisfied by the previous one.
        recorder.receives = 0;
        onLoop([&] {
            const MutableBuffer in[] = {{buffer, sizeof(buffer)}};
            // Works without connect, because b is bound and a plain receive needs no fixed peer.
            // The 4-byte buffer has room for more, but each receive takes a single one-byte
            // datagram, so five are needed.
            b->receive(in, 1, false, recorder.receiveHandler());
        });
        ASSERT_TRUE(waitUntil([&] { return recorder.receives == 1; }));
        got.append(buffer, recorder.receivedBytes);
    }
    EXPECT_EQ(got, "abcde");
    onLoop([&] {
        a.reset();
        b.reset();
    });
}

}  // namespace
}  // namespace quorvel
