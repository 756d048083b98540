/*
 * Tests the socket factory and the listeners it makes, using real loopback connections driven by a
 * reactor thread. Socket calls run through the loop, while the test body waits on the counters
 * that the accept handler and the recorder raise, and checks results once they have moved. The
 * cases cover refused arguments, an IPv6 accept, address reuse, destruction with accepts pending,
 * and the exceptions for bad options and addresses.
 */
#include "foundation/net/asio_socket_factory.h"

#include <cerrno>
#include <stdexcept>

#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "foundation/net/asio_listener.h"
#include "foundation/net/socket_error.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/socket_recorder.h"
#include "tests/support/wait.h"

namespace quorvel {
namespace {

using testing::ReactorThread;
using testing::SocketRecorder;
using testing::waitUntil;

TEST(AsioSocketFactory, RefusesFamiliesTypesAndProtocolsItDoesNotMake) {
    ReactorThread loop;
    AsioSocketFactory factory(loop.reactor());
    // invalidArgument tells the two exception classes apart: true expects std::invalid_argument,
    // false a std::logic_error that is not one.
    struct Case {
        int family, type, protocol;
        bool listener;
        const char* message;
        bool invalidArgument;
    };
    // In the first row a stream socket asks for UDP's protocol 17 and fails the protocol check. In
    // the third, type 3 passes the family check, matches neither stream nor datagram and reaches
    // the factory's final throw.
    const Case cases[] = {
        {2, 1, 17, false, "Unsupported stream protocol", true},
        {2, 2, 6, false, "Unsupported datagram protocol", true},
        {2, 3, 0, false, "Unsupported protocol", false},
        {255, 1, 0, false, "Unsupported protocol family", true},
        {2, 2, 0, true, "Unsupported socket type", false},
        {23, 1, 17, true, "Unsupported stream protocol", true},
        {7, 1, 0, true, "Unsupported protocol family", true},
    };
    loop.runSync([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.message);
            // The casts let the table carry plain numbers, including families the factory must
            // refuse.
            const auto family = static_cast<inet::AddressType>(c.family);
            const auto type = static_cast<inet::SocketType>(c.type);
            // std::invalid_argument derives from std::logic_error, so its catch has to come first;
            // in the other order the base class would take both and the rows marked true would
            // fail.
            try {
                if (c.listener) {
                    factory.createListener(family, type, c.protocol);
                } else {
                    factory.createSocket(family, type, c.protocol);
                }
                ADD_FAILURE() << "created";
            } catch (const std::invalid_argument& e) {
                EXPECT_TRUE(c.invalidArgument);
                EXPECT_STREQ(e.what(), c.message);
            } catch (const std::logic_error& e) {
                EXPECT_FALSE(c.invalidArgument);
                EXPECT_STREQ(e.what(), c.message);
            }
        }
        // Starts at 0 so that an option call which wrote nothing cannot pass for a datagram
        // socket.
        int type = 0;
        EXPECT_NE(factory.createSocket(inet::IPv6, inet::Datagram, 17), nullptr);
        factory.createSocket(inet::IPv4, inet::Datagram, 0)
            ->getSockOpt(sockopt::kLevelSocket, sockopt::kSocketType, &type, sizeof(type));
        EXPECT_EQ(type, inet::Datagram);
        EXPECT_NE(factory.createListener(inet::IPv6, inet::Stream, 6), nullptr);
    });
}

// Holds one listener, one client and whatever was accepted, so that each test can share them
// between the loop and its own body.
class ListenerTest : public ::testing::Test {
protected:
    void onLoop(const std::function<void()>& f) { loop.runSync(f); }
    // A failed accept arrives here too and stores a null socket, so tests check the entry before
    // using it.
    void onAccept(const SocketAddress& from, std::shared_ptr<AsyncSocket> socket, int error) {
        peer = from;
        accepted.push_back(std::move(socket));
        acceptError = error;
        // Raised last: the test body waits on this atomic count, and once it sees the new value
        // the peer, socket and error stored above are visible to it as well.
        ++accepts;
    }
    AsyncListener::AcceptHandler acceptHandler() {
        return makeDelegate<&ListenerTest::onAccept>(this);
    }
    // The sockets are released on the loop while the reactor, the factory and the recorder their
    // handlers point to still exist.
    void TearDown() override {
        onLoop([&] {
            accepted.clear();
            listener.reset();
            client.reset();
        });
    }

    // Declared first and therefore destroyed last, after the members that depend on its reactor.
    ReactorThread loop;
    AsioSocketFactory factory{loop.reactor()};
    std::shared_ptr<AsyncListener> listener;
    std::shared_ptr<AsyncSocket> client;
    std::vector<std::shared_ptr<AsyncSocket>> accepted;
    SocketAddress peer;
    // The initial -1 differs from the 0 of a successful accept, so a handler that did not run
    // cannot look like success.
    int acceptError = -1;
    std::atomic<int> accepts{0};
    SocketRecorder recorder;
};

TEST_F(ListenerTest, AcceptsAnIpv6ConnectionWithItsPeerAddress) {
    const int port = testing::freePort(testing::Transport::Tcp, true);
    testing::LogCapture trace("asiolistener");
    // The listener logs its close-on-exec line at Debug level, so the level is raised for the
    // capture at the end to find it.
    quorvel::log::setLogLevel("asiolistener", quorvel::log::Debug);
    onLoop([&] {
        listener = factory.createListener(inet::IPv6, inet::Stream, 0);
        listener->bind(SocketAddress(inet::IPv6, "::1", port));
        listener->listen(128);
        listener->accept(acceptHandler());
        client = factory.createSocket(inet::IPv6, inet::Stream, 0);
        client->connect(SocketAddress(inet::IPv6, "::1", port), recorder.connectHandler());
    });
    quorvel::log::resetLogLevels();
    // Both ends are awaited because the accept and the connect complete separately and in no fixed
    // order.
    ASSERT_TRUE(waitUntil([&] { return accepts == 1 && recorder.connects == 1; }));
    EXPECT_TRUE(recorder.connected);
    EXPECT_EQ(acceptError, 0);
    onLoop([&] {
        // A failed ASSERT leaves only this lambda, which is enough to avoid dereferencing a null
        // socket below.
        ASSERT_NE(accepted.at(0), nullptr);
        // The peer address reaches the test by two routes, the endpoint filled in by the accept
        // and a later query on the accepted socket; both must name the client's own end.
        EXPECT_EQ(peer, client->localAddress());
        EXPECT_EQ(accepted[0]->remoteAddress(), client->localAddress());
    });
    EXPECT_TRUE(trace.contains("Success setting FD_CLOEXEC"));
}

// The address-reuse option lets a new listener take a port whose old connections
// linger in TIME_WAIT, but never a port a live listener holds.
TEST_F(ListenerTest, AddressReuseRebindsOverTimeWaitButNotOverALiveListener) {
    const int port = testing::freePort(testing::Transport::Tcp);
    const SocketAddress where(inet::IPv4, "127.0.0.1", port);
    const int on = 1;
    onLoop([&] {
        listener = factory.createListener(inet::IPv4, inet::Stream, 0);
        listener->setSockOpt(sockopt::kLevelSocket, sockopt::kReuseAddress, &on, sizeof(on));
        listener->bind(where);
        listener->listen(8);
        listener->accept(acceptHandler());
        client = factory.createSocket(inet::IPv4, inet::Stream, 0);
        client->connect(where, recorder.connectHandler());
    });
    ASSERT_TRUE(waitUntil([&] { return accepts == 1 && recorder.connects == 1; }));
    onLoop([&] {
        auto rival = factory.createListener(inet::IPv4, inet::Stream, 0);
        // The rival sets the option too, so its failure can only come from the live listener and
        // not from a missing option.
        rival->setSockOpt(sockopt::kLevelSocket, sockopt::kReuseAddress, &on, sizeof(on));
        try {
            rival->bind(where);
            ADD_FAILURE() << "two live listeners on one port";
        } catch (const SocketBindError& e) {
            EXPECT_EQ(e.code(), static_cast<unsigned>(EADDRINUSE));
            EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(port)),
                      std::string::npos);
        }
        // The server side closes first, so its end of the connection stays in TIME_WAIT.
        accepted.clear();
        listener.reset();
    });
    // Declared outside the lambda because the receive is still pending when the lambda returns.
    char buffer[4];
    onLoop([&] {
        const MutableBuffer in[] = {{buffer, sizeof(buffer)}};
        // This receive completes once the server's close has reached the client. Only then is the
        // client released, which keeps the server as the side that closed first.
        client->receive(in, 1, false, recorder.receiveHandler());
    });
    ASSERT_TRUE(waitUntil([&] { return recorder.receives == 1; }));
    onLoop([&] {
        client.reset();
        auto plain = factory.createListener(inet::IPv4, inet::Stream, 0);
        // The bind without the option must fail, which shows that the old connection still lingers
        // on the port; the success just below is then due to the option.
        EXPECT_THROW(plain->bind(where), SocketBindError);
        listener = factory.createListener(inet::IPv4, inet::Stream, 0);
        listener->setSockOpt(sockopt::kLevelSocket, sockopt::kReuseAddress, &on, sizeof(on));
        EXPECT_NO_THROW(listener->bind(where));
    });
}

TEST_F(ListenerTest, DestroyedListenerNeverCompletesItsPendingAccept) {
    const int port = testing::freePort(testing::Transport::Tcp);
    onLoop([&] {
        listener = factory.createListener(inet::IPv4, inet::Stream, 0);
        listener->bind(SocketAddress(inet::IPv4, "127.0.0.1", port));
        listener->listen(8);
        listener->accept(acceptHandler());
        // Two accepts are left pending, so the destructor has to silence more than one completion
        // through the same shared state.
        listener->accept(acceptHandler());
        listener.reset();
        client = factory.createSocket(inet::IPv4, inet::Stream, 0);
        client->connect(SocketAddress(inet::IPv4, "127.0.0.1", port), recorder.connectHandler());
    });
    // The port has no listener by now, so the connect ends in a refusal. Waiting for it lets the
    // loop run after the listener has closed, before the accept count is checked.
    ASSERT_TRUE(waitUntil([&] { return recorder.connects == 1; }));
    EXPECT_FALSE(recorder.connected);
    EXPECT_EQ(accepts, 0);
}

TEST_F(ListenerTest, UnknownOptionsAndUnbindableAddressesThrowSocketError) {
    onLoop([&] {
        // Built directly instead of through the factory, and destroyed inside the lambda, so it
        // also ends on the loop.
        AsioListener plain(loop.reactor(), inet::IPv4);
        int type = 0;
        EXPECT_EQ(plain.getSockOpt(sockopt::kLevelSocket, sockopt::kSocketType, &type, 4), 4u);
        try {
            plain.setSockOpt(sockopt::kLevelSocket, 0x7777, &type, 4);
            ADD_FAILURE();
        } catch (const SocketError& e) {
            // The expected text shows SocketError appending its code to the message, with the
            // unsigned form of -1 printed as -1.
            EXPECT_STREQ(e.what(), "setsockopt failed (-1)");
        }
        try {
            plain.bind(SocketAddress(inet::PointToPoint, "", 5));
            ADD_FAILURE();
        } catch (const SocketError& e) {
            // Only a nonzero code is required, since the refusal may come from the address
            // conversion or from the system. bind throws SocketBindError, caught here through its
            // base.
            EXPECT_NE(e.code(), 0u);
        }
    });
}

}  // namespace
}  // namespace quorvel
