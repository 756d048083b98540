/*
 * Runs stream sockets against real TCP peers on loopback: socat processes, a listener from the
 * same library and a raw descriptor. The test thread starts operations through onLoop, then waits
 * with waitUntil until a recorder's counter shows that the completion has arrived, and only then
 * reads the recorded values. Where a completion must not come, settle gives it time to appear
 * before the counter is checked. Sockets are also released inside onLoop, since they may be
 * dropped only on the loop. The last test stands apart: it uses a reactor that no thread runs.
 */
#include "foundation/net/asio_stream_socket.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/net/asio_listener.h"
#include "foundation/net/socket_error.h"
#include "foundation/net/socket_functions.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/socat_peer.h"
#include "tests/support/socket_recorder.h"
#include "tests/support/wait.h"

namespace quorvel {
namespace {

using testing::ReactorThread;
using testing::SocatPeer;
using testing::SocketRecorder;
using testing::waitUntil;

// Sockets belong to the loop: they are made, used and dropped there.
class StreamSocketTest : public ::testing::Test {
protected:
    // The lambdas capture the test's locals by reference and their results are used right
    // afterwards, so this must not return before f has run.
    void onLoop(const std::function<void()>& f) { loop.runSync(f); }
    // One loop turn after the completions that were already due.
    void settle() {
        // Each empty call is a round trip through the loop. A completion that should not happen
        // gets its chance to run here, before a test asserts that its counter has not moved.
        for (int i = 0; i < 3; ++i) {
            onLoop([] {});
        }
    }

    // Uses the client recorder and waits for exactly one connect, so a test can call this once.
    // The checks are EXPECT because gtest's ASSERT macros need a function that returns void.
    std::shared_ptr<AsioStreamSocket> connectedTo(const std::string& host, int port) {
        std::shared_ptr<AsioStreamSocket> socket;
        onLoop([&] {
            socket = std::make_shared<AsioStreamSocket>(loop.reactor(), inet::IPv4);
            socket->connect(SocketAddress(inet::IPv4, host, port), client.connectHandler());
        });
        EXPECT_TRUE(waitUntil([&] { return client.connects == 1; }));
        EXPECT_TRUE(client.connected);
        return socket;
    }

    // A listener of ours on a free loopback port, accepting one connection into
    // `accepted`.
    int listenAndAcceptOne() {
        // The number is fixed before the listener exists, because the caller needs it both to
        // connect and to predict the text of a bind error.
        const int port = testing::freePort(testing::Transport::Tcp);
        onLoop([&] {
            listener = std::make_shared<AsioListener>(loop.reactor(), inet::IPv4);
            listener->bind(SocketAddress(inet::IPv4, "127.0.0.1", port));
            listener->listen(8);
            // The accept is pending before the port is handed out, so the first client to connect
            // is taken without a further step by the test.
            listener->accept(makeDelegate<&StreamSocketTest::onAccept>(this));
        });
        return port;
    }
    // A client connected to our own listener; `accepted` is its other end.
    std::shared_ptr<AsioStreamSocket> connectedToOurListener() {
        auto socket = connectedTo("127.0.0.1", listenAndAcceptOne());
        // The kernel finishes the handshake without waiting for the accept completion, so the
        // client can be connected while `accepted` is still empty. Tests that use the other end
        // need this second wait.
        EXPECT_TRUE(waitUntil([&] { return accepts == 1; }));
        return socket;
    }
    // Runs on the loop thread. The pointer is stored before the atomic counter goes up, so a test
    // thread that sees accepts == 1 also sees the socket.
    void onAccept(const SocketAddress&, std::shared_ptr<AsyncSocket> socket, int) {
        accepted = std::move(socket);
        ++accepts;
    }
    // Both objects must go while the loop still runs. Members are destroyed in reverse order of
    // declaration, so `loop` would end before `accepted` and `listener` if they were left to the
    // destructor.
    void TearDown() override {
        onLoop([&] {
            accepted.reset();
            listener.reset();
        });
    }

    std::shared_ptr<AsioListener> listener;
    std::shared_ptr<AsyncSocket> accepted;
    // Atomic because the loop thread raises it while the test thread reads it in waitUntil.
    std::atomic<int> accepts{0};
    ReactorThread loop;
    SocketRecorder client;
    SocketRecorder second;
};

// The regions are cut differently on each side: 7 + 7 bytes go out and 4 + 10 come in. `first`
// therefore gets "hell" and `rest` gets "o, reactor", which shows that neither side depends on the
// other's boundaries.
TEST_F(StreamSocketTest, EchoesScatteredAndGatheredRegionsThroughSocat) {
    TARVO_REQUIRE_PEER("socat");
    const auto peer = SocatPeer::echo();
    auto socket = connectedTo(peer->host(), peer->port());
    const std::string head = "hello, ";
    const std::string tail = "reactor";
    char first[4];
    char rest[10];
    onLoop([&] {
        // The region arrays may end with this lambda because the list is copied when an operation
        // starts. The bytes are not copied, so the strings and receive buffers live in the test
        // body.
        const ConstBuffer out[] = {{head.data(), head.size()}, {tail.data(), tail.size()}};
        socket->send(out, 2, client.sendHandler());
        const MutableBuffer in[] = {{first, sizeof(first)}, {rest, sizeof(rest)}};
        socket->receive(in, 2, true, client.receiveHandler());
    });
    ASSERT_TRUE(waitUntil([&] { return client.sends == 1 && client.receives == 1; }));
    EXPECT_EQ(client.sentBytes, 14u);
    EXPECT_EQ(client.sendError, 0);
    EXPECT_EQ(client.receivedBytes, 14u);
    EXPECT_EQ(client.receiveError, 0);
    EXPECT_FALSE(client.endOfStream);
    EXPECT_EQ(std::string(first, 4) + std::string(rest, 10), "hello, reactor");
    onLoop([&] {
        EXPECT_EQ(socket->remoteAddress(), SocketAddress(inet::IPv4, "127.0.0.1", peer->port()));
        // A plain TCP socket has no other layer carrying it, so the transport address is the
        // peer's own.
        EXPECT_EQ(socket->transportAddress(), socket->remoteAddress());
        EXPECT_TRUE(socket->localAddress().isLoopback());
        EXPECT_NE(socket->localAddress().port(), 0);
        socket.reset();
    });
}

TEST_F(StreamSocketTest, CompleteFillReportsTheBytesBeforeAnEarlyClose) {
    TARVO_REQUIRE_PEER("socat");
    // Pads 7 with zeros to 40 digits, so the peer sends 39 zeros and a 7 and then closes.
    const auto peer = SocatPeer::command("printf %040d 7");
    auto socket = connectedTo(peer->host(), peer->port());
    char buffer[100];
    onLoop([&] {
        // The regions hold 60 + 40 = 100 bytes. The 40 that arrive do not even fill the first one,
        // so only the close can end this receive.
        const MutableBuffer in[] = {{buffer, 60}, {buffer + 60, 40}};
        socket->receive(in, 2, true, client.receiveHandler());
    });
    ASSERT_TRUE(waitUntil([&] { return client.receives == 1; }));
    // Guards against a second completion, for instance one for the data and another for the close.
    settle();
    EXPECT_EQ(client.receives, 1);
    EXPECT_EQ(client.receivedBytes, 40u);
    EXPECT_TRUE(client.endOfStream);
    EXPECT_EQ(client.receiveError, 0);  // the close is no error
    EXPECT_EQ(std::string(buffer, 40), std::string(39, '0') + "7");
    onLoop([&] { socket.reset(); });
}

TEST_F(StreamSocketTest, ReceiveWithoutFillSeesTheCloseAsEndOfStream) {
    TARVO_REQUIRE_PEER("socat");
    // The command exits without writing, so the close is the first thing the receive sees and the
    // byte count is 0.
    const auto peer = SocatPeer::command("true");
    auto socket = connectedTo(peer->host(), peer->port());
    char buffer[16];
    onLoop([&] {
        const MutableBuffer in[] = {{buffer, sizeof(buffer)}};
        socket->receive(in, 1, false, client.receiveHandler());
    });
    ASSERT_TRUE(waitUntil([&] { return client.receives == 1; }));
    EXPECT_EQ(client.receivedBytes, 0u);
    EXPECT_EQ(client.receiveError, 0);  // the close is no error
    EXPECT_TRUE(client.endOfStream);
    onLoop([&] { socket.reset(); });
}

TEST_F(StreamSocketTest, ConnectToAClosedPortCompletesFalse) {
    // Nothing listens on a port that was just found free, so the connection is refused. The
    // failure arrives as false through the handler, not as an exception.
    const int port = testing::freePort(testing::Transport::Tcp);
    std::shared_ptr<AsioStreamSocket> socket;
    onLoop([&] {
        // Not opened yet: connect opens it for the address's family.
        socket = std::make_shared<AsioStreamSocket>(loop.reactor());
        socket->connect(SocketAddress(inet::IPv4, "127.0.0.1", port), client.connectHandler());
    });
    ASSERT_TRUE(waitUntil([&] { return client.connects == 1; }));
    EXPECT_FALSE(client.connected);
    onLoop([&] { socket.reset(); });
}

// A slow peer: nothing comes back until the test sends. Cancel drops the pending
// operations for good, and the socket goes on working.
TEST_F(StreamSocketTest, CancelDropsPendingOperationsAndLeavesTheSocketUsable) {
    TARVO_REQUIRE_PEER("socat");
    const auto peer = SocatPeer::echo();
    auto socket = connectedTo(peer->host(), peer->port());
    char early[8];
    char late[8];
    const std::string ping = "ping";
    onLoop([&] {
        // With completeFill this receive needs 8 bytes and the test sends only 4 at a time, so it
        // is certain to be pending when cancel comes.
        const MutableBuffer in[] = {{early, sizeof(early)}};
        socket->receive(in, 1, true, client.receiveHandler());
        const ConstBuffer out[] = {{ping.data(), ping.size()}};
        socket->send(out, 1, client.sendHandler());
        // Cancel must also free the places for one send and one receive at once, since the next
        // calls start new ones in the same loop turn.
        socket->cancel();
        // Operations started after the cancel complete normally.
        const MutableBuffer next[] = {{late, 4}};
        // A separate recorder keeps the two rounds apart: anything counted in `client` would come
        // from a cancelled operation.
        socket->receive(next, 1, true, second.receiveHandler());
        socket->send(out, 1, second.sendHandler());
    });
    ASSERT_TRUE(waitUntil([&] { return second.receives == 1 && second.sends == 1; }));
    settle();
    EXPECT_EQ(client.receives, 0);
    EXPECT_EQ(client.sends, 0);
    EXPECT_EQ(second.receivedBytes, 4u);
    // Both sends carry the same four bytes, so this holds even if the cancelled send had already
    // reached the peer.
    EXPECT_EQ(std::string(late, 4), "ping");
    onLoop([&] { socket.reset(); });
}

TEST_F(StreamSocketTest, CancelOnANotYetOpenSocketKeepsItUsable) {
    TARVO_REQUIRE_PEER("socat");
    const auto peer = SocatPeer::echo();
    std::shared_ptr<AsioStreamSocket> socket;
    onLoop([&] {
        socket = std::make_shared<AsioStreamSocket>(loop.reactor());
        // There is no descriptor to cancel on yet. The call must neither throw nor stop the
        // connect below from opening the socket.
        socket->cancel();
        socket->connect(SocketAddress(inet::IPv4, peer->host(), peer->port()),
                        client.connectHandler());
    });
    ASSERT_TRUE(waitUntil([&] { return client.connects == 1; }));
    EXPECT_TRUE(client.connected);
    onLoop([&] { socket.reset(); });
}

// Our own listener is the peer here, so the test sees the descriptor close.
TEST_F(StreamSocketTest, DestroyingWithAReadPendingClosesTheDescriptorAndNeverCompletes) {
    auto socket = connectedToOurListener();
    ASSERT_NE(accepted, nullptr);
    auto kept = std::make_shared<int>(1);
    // Watches the attached object without owning it. Once `kept` has been moved into attach, only
    // the socket's side keeps the object alive, so expiry marks the moment of release.
    std::weak_ptr<int> watch = kept;
    char buffer[8];
    char peerBuffer[8];
    onLoop([&] {
        const MutableBuffer in[] = {{buffer, sizeof(buffer)}};
        socket->attach(std::move(kept));
        socket->receive(in, 1, false, client.receiveHandler());
        const MutableBuffer peerIn[] = {{peerBuffer, sizeof(peerBuffer)}};
        // The other end waits for data that is never sent. Its end of stream is the proof that the
        // descriptor was really closed.
        accepted->receive(peerIn, 1, false, second.receiveHandler());
        // The aborted receive can end only in a later loop turn, as this lambda occupies the loop
        // thread. That makes the check below deterministic.
        socket.reset();
        // The pending receive still holds the buffers' owner.
        EXPECT_FALSE(watch.expired());
    });
    ASSERT_TRUE(waitUntil([&] { return second.receives == 1; }));
    EXPECT_TRUE(second.endOfStream);
    EXPECT_TRUE(waitUntil([&] { return watch.expired(); }));
    settle();
    EXPECT_EQ(client.receives, 0);
}

// attach keeps its object through a cancel too, until the operation started
// before the cancel has ended.
TEST_F(StreamSocketTest, AttachedObjectOutlivesCancelAndDestructionUntilTheOldOperationEnds) {
    auto socket = connectedToOurListener();
    ASSERT_NE(accepted, nullptr);
    auto kept = std::make_shared<int>(1);
    std::weak_ptr<int> watch = kept;
    char buffer[8];
    onLoop([&] {
        socket->attach(std::move(kept));
        const MutableBuffer in[] = {{buffer, sizeof(buffer)}};
        socket->receive(in, 1, false, client.receiveHandler());
        // Unlike in the test above, the receive is cancelled first, so the object must survive the
        // end of that operation as well and go only with the socket.
        socket->cancel();
        EXPECT_FALSE(watch.expired());
    });
    settle();
    onLoop([&] {
        EXPECT_FALSE(watch.expired());  // the socket itself still holds it
        socket.reset();
    });
    EXPECT_TRUE(waitUntil([&] { return watch.expired(); }));
    EXPECT_EQ(client.receives, 0);
}

// A plain peer socket sends 40 bytes and then resets the connection.
TEST_F(StreamSocketTest, ACompletionWithDataAndAnErrorReportsTheData) {
    const int peer = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(peer, 1), 0);
    // The bind used port 0, so the kernel chose the port; it is read back here for the client.
    ASSERT_EQ(::getsockname(peer, reinterpret_cast<sockaddr*>(&address), &length), 0);
    auto socket = connectedTo("127.0.0.1", ntohs(address.sin_port));
    // The client is already connected and waits in the listen queue, so this blocking call returns
    // at once.
    const int connection = ::accept(peer, nullptr, nullptr);
    ::close(peer);
    ASSERT_GE(connection, 0);
    char buffer[100];
    onLoop([&] {
        const MutableBuffer in[] = {{buffer, sizeof(buffer)}};
        // Asks for 100 bytes, so the 40 written below leave it pending until the reset ends it.
        // Data and error then come in one completion.
        socket->receive(in, 1, true, client.receiveHandler());
    });
    const std::string data(40, 'd');
    ASSERT_EQ(::write(connection, data.data(), data.size()), 40);
    // Linger 0: the close sends a reset instead of an orderly end.
    const linger reset{1, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    ::close(connection);
    ASSERT_TRUE(waitUntil([&] { return client.receives == 1; }));
    EXPECT_EQ(client.receivedBytes, 40u);
    EXPECT_EQ(client.receiveError, ECONNRESET);
    // A reset is a failure, so it must not look like the orderly close, which has endOfStream set
    // and error 0.
    EXPECT_FALSE(client.endOfStream);
    EXPECT_EQ(std::string(buffer, 40), data);
    onLoop([&] { socket.reset(); });
}

TEST_F(StreamSocketTest, BindToAPortInUseNamesTheAddressAndTheCode) {
    // The listener keeps this port for the whole test, which makes the first bind fail.
    const int port = listenAndAcceptOne();
    onLoop([&] {
        AsioStreamSocket socket(loop.reactor(), inet::IPv4);
        try {
            socket.bind(SocketAddress(inet::IPv4, "127.0.0.1", port));
            ADD_FAILURE() << "bind succeeded";
        } catch (const SocketBindError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Failed to bind to address 127.0.0.1:" + std::to_string(port) + " (" +
                          std::to_string(EADDRINUSE) + ")");
            EXPECT_EQ(e.code(), static_cast<unsigned>(EADDRINUSE));
        }
        AsioStreamSocket unopened(loop.reactor());
        try {
            // Port 0 cannot be in use, so the failure comes from the missing descriptor: bind,
            // unlike connect, does not open the socket.
            unopened.bind(SocketAddress(inet::IPv4, "127.0.0.1", 0));
            ADD_FAILURE() << "bind succeeded";
        } catch (const SocketBindError& e) {
            EXPECT_EQ(e.code(), static_cast<unsigned>(EBADF));
        }
    });
}

TEST_F(StreamSocketTest, OptionsUseTheEngineNumbersAndUnknownOnesThrow) {
    onLoop([&] {
        AsioStreamSocket socket(loop.reactor(), inet::IPv4);
        int type = 0;
        EXPECT_EQ(
            socket.getSockOpt(sockopt::kLevelSocket, sockopt::kSocketType, &type, sizeof(type)),
            4u);
        EXPECT_EQ(type, inet::Stream);
        const int receiveBuffer = 786432;
        // Only acceptance is checked. Linux may double or cap a buffer size, so reading back
        // 786432 would not be reliable.
        socket.setSockOpt(sockopt::kLevelSocket, sockopt::kReceiveBuffer, &receiveBuffer, 4);
        const int on = 1;
        socket.setSockOpt(sockopt::kLevelTcp, sockopt::kTcpNoDelay, &on, 4);
        int noDelay = 0;
        socket.getSockOpt(sockopt::kLevelTcp, sockopt::kTcpNoDelay, &noDelay, 4);
        // The option is a flag, so any value other than 0 counts as on.
        EXPECT_NE(noDelay, 0);
        try {
            socket.getSockOpt(sockopt::kLevelSocket, 0x7777, &type, sizeof(type));
            ADD_FAILURE();
        } catch (const SocketError& e) {
            EXPECT_STREQ(e.what(), "getsockopt failed (-1)");
        }
        try {
            // One byte is too short for an int option, so the system refuses the call although the
            // option itself is known.
            socket.setSockOpt(sockopt::kLevelSocket, sockopt::kReceiveBuffer, &on, 1);
            ADD_FAILURE();
        } catch (const SocketError& e) {
            EXPECT_STREQ(e.what(), "setsockopt failed (-1)");
        }
    });
}

TEST_F(StreamSocketTest, DatagramCallsAndASecondReceiveAreRefused) {
    auto socket = connectedToOurListener();
    const int port = socket->remoteAddress().port();
    onLoop([&] {
        char buffer[4];
        const MutableBuffer in[] = {{buffer, sizeof(buffer)}};
        const ConstBuffer out[] = {{buffer, sizeof(buffer)}};
        try {
            socket->sendTo(SocketAddress(inet::IPv4, "127.0.0.1", port), out, 1);
            ADD_FAILURE();
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "sendTo not supported by stream sockets");
        }
        try {
            socket->receiveFrom(in, 1, client.receiveFromHandler());
            ADD_FAILURE();
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "receiveFrom not supported by stream sockets");
        }
        socket->receive(in, 1, false, client.receiveHandler());
        // The other end sends nothing, so the first receive is still outstanding and the second is
        // refused at the call, without a completion.
        EXPECT_THROW(socket->receive(in, 1, false, client.receiveHandler()), std::logic_error);
        socket.reset();
    });
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// Plain functions bind no object, so the pending handlers add no owner of their own to the
// lifetime test.
void ignoreAccept(const SocketAddress&, std::shared_ptr<AsyncSocket>, int) {}
void ignoreReceive(size_t, int, bool) {}

// Operations still queued when the loop has stopped must not keep the reactor
// alive: its destructor is what drops them.
TEST(AsioReactorLifetime, PendingAcceptAndReceiveDoNotKeepAStoppedReactorAlive) {
    auto reactor = std::make_shared<AsioReactor>();
    // If a queued operation owned the reactor, the reactor's queue and the operation would keep
    // each other alive, and this pointer would never expire.
    const std::weak_ptr<AsioReactor> watch = reactor;
    char buffer[16];
    {
        // The inner scope ends the listener and the socket, which were given the reactor too.
        // After it, `reactor` should be the last owner.
        auto listener = std::make_shared<AsioListener>(reactor, inet::IPv4);
        listener->bind(SocketAddress(inet::IPv4, "127.0.0.1", 0));
        listener->listen(4);
        listener->accept(AsyncListener::AcceptHandler::fromFunction<&ignoreAccept>());
        auto socket = std::make_shared<AsioStreamSocket>(reactor, inet::IPv4);
        const MutableBuffer region{buffer, sizeof buffer};
        socket->receive(&region, 1, false,
                        AsyncSocket::ReceiveHandler::fromFunction<&ignoreReceive>());
    }
    reactor.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace quorvel
