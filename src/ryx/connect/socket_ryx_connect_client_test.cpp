/*
 * Tests the connect client at two levels. The first group runs it on a reactor thread against real
 * loopback TCP, where client and results are touched through runSync() and waits poll on the loop.
 * The second group swaps in a factory whose sockets record options and hold the connect handler,
 * so a test decides when, or whether, an attempt completes. Both gather completions in Results,
 * whose size shows how many times the client reported.
 */
#include "ryx/connect/socket_ryx_connect_client.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/net/asio_socket_factory.h"
#include "foundation/net/testing/scripted_socket.h"
#include "foundation/reactor/asio_reactor.h"
#include "foundation/reactor/testing/stepped_reactor.h"
#include "platform/net/socket_numbers.h"
#include "tests/support/black_hole_listener.h"
#include "tests/support/blocking_tcp_peer.h"
#include "tests/support/loop_wait.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/wait.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Keeps each completion in order, empty pointers included, so got.size() counts reports and not
// successes. The delegate is bound to this object's address, so it must stay in place while an
// attempt can still complete.
struct Results {
    void onResult(const std::shared_ptr<RyxConnection>& connection) { got.push_back(connection); }
    RyxConnectClient::Completion completion() { return makeDelegate<&Results::onResult>(this); }
    std::vector<std::shared_ptr<RyxConnection>> got;
};

// ---- Over real loopback TCP ----

class SocketConnectClientTcpTest : public ::testing::Test {
protected:
    // The connections and the client belong to the reactor thread, so they are released there, and
    // the loop is then drained before the fixture's members go.
    ~SocketConnectClientTcpTest() override {
        loop.runSync([&] {
            results.got.clear();
            // This empties the shared pointer and so destroys the client; it is not the client's
            // own reset().
            client.reset();
        });
        testing::drainLoop(loop);
    }

    void makeClient(int port) {
        loop.runSync([&] {
            client = std::make_shared<SocketRyxConnectClient>(
                loop.reactor(), std::make_shared<AsioSocketFactory>(loop.reactor()), samples,
                SocketAddress(inet::IPv4, "127.0.0.1", port));
        });
    }
    // Completions append on the loop thread, so the size is read there too instead of racing with
    // them.
    size_t resultCount() {
        size_t count = 0;
        loop.runSync([&] { count = results.got.size(); });
        return count;
    }

    // Declared first and therefore destroyed last, after the pools and the client that were set up
    // with its reactor.
    testing::ReactorThread loop;
    std::shared_ptr<BufferPool> buffers = std::make_shared<BufferPool>(1024);
    std::shared_ptr<SamplePool> samples = std::make_shared<SamplePool>(buffers);
    Results results;
    std::shared_ptr<SocketRyxConnectClient> client;
};

TEST_F(SocketConnectClientTcpTest, EachSuccessfulAttemptGivesOneConnectedConnectionWithoutAReset) {
    testing::BlockingTcpPeer peer;
    makeClient(peer.port());
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        // The same client is used in both passes with no reset() between them, which works only
        // because a success clears used_.
        loop.runSync([&] { client->connect(results.completion()); });
        ASSERT_TRUE(peer.accept());
        ASSERT_TRUE(
            testing::waitOnLoop(loop, [&] { return results.got.size() == size_t(attempt); }));
        // The wait stops at the first moment the count fits. Draining afterwards gives a surplus
        // completion the chance to arrive, so that the exact count below would catch it.
        testing::drainLoop(loop);
        loop.runSync([&] {
            ASSERT_EQ(results.got.size(), size_t(attempt));
            const std::shared_ptr<RyxConnection>& connection = results.got.back();
            ASSERT_NE(connection, nullptr);
            EXPECT_TRUE(connection->isConnected());
            EXPECT_TRUE(connection->isLocal());
            EXPECT_EQ(connection->remoteAddress(),
                      SocketAddress(inet::IPv4, "127.0.0.1", peer.port()));
            // Sent through the connection so that the peer can check, after this block, that the
            // bytes really leave by the socket.
            ryx::ControlMessage message;
            message.code = 7;
            connection->handleControlMessage(message);
        });
        // The connection owns a live socket: what it sends reaches the peer.
        EXPECT_EQ(peer.receive(18).substr(0, 4), "ctrl");
        peer.close();
    }
    loop.runSync(
        [&] { EXPECT_EQ(client->targetName(), "127.0.0.1:" + std::to_string(peer.port())); });
}

TEST_F(SocketConnectClientTcpTest, BlackHoledAddressGivesOneEmptyResultAtTheConnectDeadline) {
    testing::BlackHoleListener hole;
    makeClient(hole.port());
    loop.runSync([&] {
        // Shortened from the default of 10 seconds, which would outlast the 5 second wait below.
        client->setConnectDeadline(Duration::milliseconds(300));
        client->connect(results.completion());
    });
    ASSERT_TRUE(testing::waitOnLoop(
        loop, [&] { return results.got.size() == 1; }, 5s));
    testing::drainLoop(loop);
    loop.runSync([&] {
        ASSERT_EQ(results.got.size(), 1u);
        EXPECT_EQ(results.got[0], nullptr);
    });
}

TEST_F(SocketConnectClientTcpTest, RefusedPortGivesOneEmptyResultAndNeedsAResetBeforeTheNextTry) {
    makeClient(testing::freePort(testing::Transport::Tcp));
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        loop.runSync([&] { client->connect(results.completion()); });
        ASSERT_TRUE(
            testing::waitOnLoop(loop, [&] { return results.got.size() == size_t(attempt); }));
        testing::drainLoop(loop);
        loop.runSync([&] {
            // Results pile up over the passes: 1 after the first, 2 after the second. The
            // connect() that throws below adds none, since it fails before storing its completion.
            EXPECT_EQ(results.got.size(), size_t(attempt));
            EXPECT_EQ(results.got.back(), nullptr);
            // Caught by hand instead of with EXPECT_THROW so that the message can be compared as
            // well.
            try {
                client->connect(results.completion());
                ADD_FAILURE() << "connected again without a reset";
            } catch (const std::logic_error& e) {
                EXPECT_STREQ(e.what(), "Connect client can only be used once until reset");
            }
            client->reset();
        });
    }
}

TEST_F(SocketConnectClientTcpTest, ResetDuringConnectAbandonsTheAttemptWithoutAResult) {
    testing::BlockingTcpPeer peer;
    makeClient(peer.port());
    // Both calls run in one task on the loop, so no completion handled by the loop can slip in
    // between them.
    loop.runSync([&] {
        client->connect(results.completion());
        client->reset();
    });
    testing::drainLoop(loop);
    EXPECT_EQ(resultCount(), 0u);
    // The client is ready again, and the next attempt has its one result.
    loop.runSync([&] { client->connect(results.completion()); });
    ASSERT_TRUE(testing::waitOnLoop(loop, [&] { return results.got.size() == 1; }));
    testing::drainLoop(loop);
    // Still one result in total, so the abandoned attempt has not reported late, even after a
    // second attempt was started on the same client.
    EXPECT_EQ(resultCount(), 1u);
    loop.runSync([&] { EXPECT_NE(results.got[0], nullptr); });
}

TEST_F(SocketConnectClientTcpTest, ReleasingTheClientDuringConnectGivesNoResult) {
    testing::BlockingTcpPeer peer;
    makeClient(peer.port());
    loop.runSync([&] {
        client->connect(results.completion());
        // Drops the only owner, so the client's destructor runs in the middle of the attempt and
        // has to cancel the socket. The client's own reset() is not what is called here.
        client.reset();
    });
    testing::drainLoop(loop);
    EXPECT_EQ(resultCount(), 0u);
}

// ---- What the client asks of the socket ----

class OptionSocket : public testing::ScriptedSocket {
public:
    // The defaulted comparison lets a test match a whole vector of options at once, order
    // included.
    struct Option {
        int level;
        int name;
        int value;
        bool operator==(const Option&) const = default;
    };

    // typeBytes is the length that getSockOpt() will claim for the socket type, set apart from the
    // type itself so that a short answer can be staged.
    OptionSocket(std::shared_ptr<Reactor> reactor, int type, size_t typeBytes)
        : ScriptedSocket(std::move(reactor)), type_(type), typeBytes_(typeBytes) {}

    // Connects nothing. The handler is kept for the test to call with true or false, and an
    // attempt whose handler is never called stays pending.
    void connect(const SocketAddress& address, const ConnectHandler& handler) override {
        target = address;
        connectHandler = handler;
    }
    void setSockOpt(int level, int name, const void* value, size_t length) override {
        int number = 0;
        // Copies at most one int, and a shorter value leaves the remaining bytes of number zero.
        std::memcpy(&number, value, std::min(length, sizeof(number)));
        options.push_back({level, name, number});
    }
    size_t getSockOpt(int level, int name, void* value, size_t length) override {
        if (level == sockopt::kLevelSocket && name == sockopt::kSocketType) {
            std::memcpy(value, &type_, std::min(length, sizeof(type_)));
            // Reports the configured length whatever was copied. With typeBytes_ at 2 the caller's
            // int is filled in, yet the client sees 2 < sizeof(int) and throws.
            return typeBytes_;
        }
        return 0;
    }

    SocketAddress target;
    ConnectHandler connectHandler;
    std::vector<Option> options;

private:
    int type_;
    size_t typeBytes_;
};

// Hands out OptionSockets and keeps a reference to each, so a test can inspect a socket after the
// client has let go of it.
class OptionSocketFactory : public AsyncSocketFactory {
public:
    OptionSocketFactory(std::shared_ptr<Reactor> reactor, int type, size_t typeBytes)
        : reactor_(std::move(reactor)), type_(type), typeBytes_(typeBytes) {}

    std::shared_ptr<AsyncSocket> createSocket(inet::AddressType family, inet::SocketType type,
                                              int protocol) override {
        families.push_back(family);
        // Checked on each call: the client must ask for a stream with protocol 0, even in cases
        // where the socket later answers with another type.
        EXPECT_EQ(type, inet::Stream);
        EXPECT_EQ(protocol, 0);
        sockets.push_back(std::make_shared<OptionSocket>(reactor_, type_, typeBytes_));
        return sockets.back();
    }
    std::shared_ptr<AsyncListener> createListener(inet::AddressType, inet::SocketType,
                                                  int) override {
        // The client under test only connects, so a request for a listener would be an error.
        throw std::logic_error("no listeners here");
    }

    std::vector<int> families;
    std::vector<std::shared_ptr<OptionSocket>> sockets;

private:
    std::shared_ptr<Reactor> reactor_;
    int type_;
    size_t typeBytes_;
};

class SocketConnectClientOptionsTest : public ::testing::Test {
protected:
    // Processes the reactor's work on the test thread; this fixture has no loop thread, so no
    // locking or runSync() is needed.
    void run() { testing::runUntilIdle(*reactor); }

    std::shared_ptr<AsioReactor> reactor = std::make_shared<AsioReactor>();
    std::shared_ptr<BufferPool> buffers = std::make_shared<BufferPool>(1024);
    Results results;
};

TEST_F(SocketConnectClientOptionsTest, AsksForAStreamOfTheTargetsFamilyWithItsBufferAndNoDelay) {
    using Option = OptionSocket::Option;
    // 768 * 1024 written out as a number, so a change of kReceiveBufferBytes shows up as a failure
    // here.
    const Option receiveBuffer{sockopt::kLevelSocket, sockopt::kReceiveBuffer, 786432};
    const Option noDelay{sockopt::kLevelTcp, sockopt::kTcpNoDelay, 1};
    struct Case {
        const char* what;
        SocketAddress target;
        // What the socket says it is, independent of the type the factory was asked for. The
        // client decides on no-delay by this answer, which is why the datagram case expects the
        // receive buffer option alone.
        int answeredType;
        std::vector<Option> options;
    };
    const Case cases[] = {
        {"IPv4 stream",
         SocketAddress(inet::IPv4, "10.1.2.3", 554),
         inet::Stream,
         {receiveBuffer, noDelay}},
        {"IPv6 stream",
         SocketAddress(inet::IPv6, "fe80::1", 554),
         inet::Stream,
         {receiveBuffer, noDelay}},
        {"point-to-point stream",
         SocketAddress(inet::PointToPoint, "link", 8887),
         inet::Stream,
         {receiveBuffer, noDelay}},
        {"datagram answer",
         SocketAddress(inet::IPv4, "10.1.2.3", 554),
         inet::Datagram,
         {receiveBuffer}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto factory = std::make_shared<OptionSocketFactory>(reactor, c.answeredType, sizeof(int));
        // Passing the buffer pool selects the constructor that takes an allocator, so this client
        // has no sample pool. It is destroyed at the end of each case with its attempt still
        // pending.
        SocketRyxConnectClient client(reactor, factory, buffers, c.target);
        client.connect(results.completion());
        ASSERT_EQ(factory->sockets.size(), 1u);
        EXPECT_EQ(factory->families, std::vector<int>{c.target.addressType()});
        EXPECT_EQ(factory->sockets[0]->options, c.options);
        EXPECT_EQ(factory->sockets[0]->target, c.target);
    }
}

TEST_F(SocketConnectClientOptionsTest, SocketTypeAnswerTooShortThrowsAndLeavesTheClientUnused) {
    // Two bytes are fewer than an int needs, so the check in connect() fails after the receive
    // buffer has been set and before the socket starts connecting.
    auto factory = std::make_shared<OptionSocketFactory>(reactor, inet::Stream, 2);
    SocketRyxConnectClient client(reactor, factory, buffers,
                                  SocketAddress(inet::IPv4, "10.1.2.3", 554));
    // The second pass must throw the same runtime_error. Had the first one marked the client used,
    // a logic_error would come instead, which the handler below does not catch.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            client.connect(results.completion());
            ADD_FAILURE() << "connected";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "getsockopt result too small");
        }
    }
    // Each attempt created its socket before the type check threw, hence two sockets and no
    // result.
    EXPECT_EQ(factory->sockets.size(), 2u);
    EXPECT_TRUE(results.got.empty());
}

TEST_F(SocketConnectClientOptionsTest, DisconnectDuringConnectLeavesTheAttemptToComplete) {
    auto factory = std::make_shared<OptionSocketFactory>(reactor, inet::Stream, sizeof(int));
    auto samples = std::make_shared<SamplePool>(buffers);
    SocketRyxConnectClient client(reactor, factory, samples,
                                  SocketAddress(inet::PointToPoint, "", 8886));
    client.connect(results.completion());
    // Neither this nor setServiceName() does anything in this client, so the attempt must go on as
    // if they had not been called.
    client.disconnect();
    client.setServiceName("ryxptz");
    ASSERT_EQ(factory->sockets.size(), 1u);
    std::shared_ptr<OptionSocket> socket = factory->sockets[0];
    // onConnected() runs inside this call and stores the result; run() then handles whatever the
    // reactor has queued.
    socket->connectHandler(true);
    run();
    ASSERT_EQ(results.got.size(), 1u);
    ASSERT_NE(results.got[0], nullptr);
    EXPECT_TRUE(results.got[0]->isConnected());
    // The socket is the connection's: it reads from it, and the client let go of it.
    EXPECT_TRUE(socket->receivePending());
    EXPECT_EQ(socket->cancelCount(), 0);
    // The client gave up its socket on success, so there is nothing left to cancel. A count of 1
    // here would mean that reset() had hit the socket the connection is using.
    client.reset();
    EXPECT_EQ(socket->cancelCount(), 0);
    EXPECT_TRUE(results.got[0]->isConnected());
}

TEST_F(SocketConnectClientOptionsTest, ResetCancelsTheSocketOfTheAttemptUnderWay) {
    auto factory = std::make_shared<OptionSocketFactory>(reactor, inet::Stream, sizeof(int));
    SocketRyxConnectClient client(reactor, factory, buffers,
                                  SocketAddress(inet::IPv4, "10.1.2.3", 554));
    client.connect(results.completion());
    client.reset();
    EXPECT_EQ(factory->sockets[0]->cancelCount(), 1);
    // The one remaining owner is the factory's own list, which shows that the client released the
    // socket as well as cancelling it.
    EXPECT_EQ(factory->sockets[0].use_count(), 1);
    client.connect(results.completion());
    EXPECT_EQ(factory->sockets.size(), 2u);
    EXPECT_TRUE(results.got.empty());
}

// A socket whose connect never completes stands for a black-holed address, which
// the kernel would give up on only minutes later.
TEST(SocketConnectClientDeadlineTest, AttemptThatNeverCompletesFailsAtTheDeadlineAndOnlyThen) {
    // Time moves only through advance(), so the deadline can be tested to the millisecond without
    // waiting.
    const auto reactor = std::make_shared<testing::SteppedReactor>();
    auto factory = std::make_shared<OptionSocketFactory>(reactor, inet::Stream, sizeof(int));
    auto buffers = std::make_shared<BufferPool>(1024);
    Results results;
    SocketRyxConnectClient client(reactor, factory, buffers,
                                  SocketAddress(inet::IPv4, "10.1.2.3", 554));
    EXPECT_EQ(SocketRyxConnectClient::kDefaultConnectDeadline, Duration::seconds(10));
    client.setConnectDeadline(Duration::seconds(3));
    client.connect(results.completion());
    // One millisecond short of the 3 second deadline nothing may be reported; the next step
    // reaches 3000 ms exactly and must fire it.
    reactor->advance(Duration::milliseconds(2999));
    EXPECT_TRUE(results.got.empty());
    reactor->advance(Duration::milliseconds(1));
    ASSERT_EQ(results.got.size(), 1u);
    EXPECT_EQ(results.got[0], nullptr);
    EXPECT_EQ(factory->sockets[0]->cancelCount(), 1) << "the attempt is abandoned";
    // The deadline leaves used_ set, so the client refuses until the reset() below.
    EXPECT_THROW(client.connect(results.completion()), std::logic_error)
        << "a failed attempt, as any other";

    // An attempt that completes in time is not failed later.
    client.reset();
    client.connect(results.completion());
    ASSERT_EQ(factory->sockets.size(), 2u);
    factory->sockets[1]->connectHandler(true);
    // Goes well past the 3 second deadline of the second attempt. If its timer had survived the
    // success, an extra empty result would make the count 3.
    reactor->advance(Duration::seconds(10));
    ASSERT_EQ(results.got.size(), 2u);
    EXPECT_NE(results.got[1], nullptr);
    // Releases the connection while the client, the factory and the reactor still exist.
    results.got.clear();
}

}  // namespace
}  // namespace quorvel
