/*
 * Tests the TLS listener over in-memory connections, with the test itself deciding when the inner
 * listener delivers a connection or an error. connectClient hands the near end of a pair to the
 * listener and runs a verifying TLS client on the far end, while AcceptRecord notes what reaches
 * the user. Listener calls go through loop.runSync, and results that need more loop turns are
 * awaited with waitOnLoop. An inner accept has to be outstanding before a connection is delivered,
 * so the tests call accept on the listener before connecting.
 */
#include "foundation/tls/async_ssl_listener.h"

#include <gtest/gtest.h>

#include "foundation/net/testing/memory_socket.h"
#include "foundation/tls/async_ssl_socket_factory.h"
#include "tests/support/loop_wait.h"
#include "tests/support/peer_process.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/sync_socket.h"
#include "tests/support/test_pki.h"

namespace quorvel {
namespace {

using testing::MemorySocket;
using testing::ReactorThread;
using testing::SyncSocket;
using testing::TestPki;
using testing::waitOnLoop;

// An inner listener driven by the test: it records accepts and completes them
// with in-memory connections or errors on demand.
class ScriptedListener : public AsyncListener {
public:
    void bind(const SocketAddress&) override {}
    void listen(int) override {}
    void accept(const AcceptHandler& handler) override {
        ++accepts;
        pending = handler;
    }
    void setSockOpt(int, int, const void*, size_t) override {}
    size_t getSockOpt(int, int, void*, size_t) override { return 0; }

    // Completes the outstanding accept with a new connection; returns its far end.
    std::shared_ptr<MemorySocket> connect(const std::shared_ptr<Reactor>& reactor) {
        auto [near, far] = MemorySocket::makePair(reactor);
        // Taken out of pending before the call, because the listener starts its next accept from
        // inside the handler and stores a new one there.
        std::exchange(pending, {})(SocketAddress(inet::IPv4, inet::Loopback, 40000), near, 0);
        return far;
    }
    void fail(int error) { std::exchange(pending, {})(SocketAddress(), nullptr, error); }

    int accepts = 0;
    AcceptHandler pending;
};

struct AcceptRecord {
    int calls = 0;
    // Starts at -1 so that a test can tell a successful accept, 0, from one that never completed.
    int error = -1;
    std::shared_ptr<AsyncSocket> socket;
    bool inside = false;
    bool calledInside = false;
    std::shared_ptr<AsyncSslListener>* destroyOnAccept = nullptr;

    void onAccept(const SocketAddress&, std::shared_ptr<AsyncSocket> accepted, int code) {
        ++calls;
        // The test raises inside around its accept call, so this catches a completion that runs
        // before accept returns.
        calledInside = calledInside || inside;
        error = code;
        socket = std::move(accepted);
        // Comes after the socket is stored; the listener is still inside completeUserAccept when
        // it is destroyed here.
        if (destroyOnAccept != nullptr) {
            destroyOnAccept->reset();
        }
    }
    AsyncListener::AcceptHandler handler() { return makeDelegate<&AcceptRecord::onAccept>(this); }
};

class AsyncSslListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        TARVO_REQUIRE_PEER("openssl");
        loop.runSync([&] {
            // One factory serves both ends: the certificate and key are for the server context,
            // and the CA file lets the clients verify them.
            factory = std::make_unique<AsyncSslSocketFactory>(loop.reactor(), nullptr);
            factory->loadVerifyFile(TestPki::shared().caCert());
            factory->loadCertificateChainFile(TestPki::shared().localhostCert());
            factory->loadPrivateKeyFile(TestPki::shared().localhostKey());
            inner = std::make_shared<ScriptedListener>();
            listener =
                std::make_shared<AsyncSslListener>(loop.reactor(), inner, factory->serverContext());
        });
    }
    ~AsyncSslListenerTest() override {
        // The clients go first, then the objects they talked to, released on the loop; the factory
        // follows only after drainLoop.
        clients.clear();
        loop.runSync([&] {
            record.socket.reset();
            listener.reset();
            inner.reset();
            farEnds.clear();
        });
        testing::drainLoop(loop);
        loop.runSync([&] { factory.reset(); });
    }

    // A verifying TLS client over a new inner connection.
    SyncSocket& connectClient() {
        std::shared_ptr<AsyncSocket> client;
        loop.runSync([&] {
            auto far = inner->connect(loop.reactor());
            farEnds.push_back(far);
            auto secure = factory->wrap(far);
            // Has to be set before the handshake: a verifying client without an expected host
            // fails it at once.
            secure->setExpectedHost("localhost");
            client = secure;
        });
        clients.push_back(std::make_unique<SyncSocket>(loop, client));
        return *clients.back();
    }

    uint64_t pendingCount() {
        uint64_t count = 0;
        loop.runSync([&] { count = listener->pendingCount(); });
        return count;
    }

    ReactorThread loop;
    std::unique_ptr<AsyncSslSocketFactory> factory;
    std::shared_ptr<ScriptedListener> inner;
    std::shared_ptr<AsyncSslListener> listener;
    std::vector<std::shared_ptr<MemorySocket>> farEnds;
    std::vector<std::unique_ptr<SyncSocket>> clients;
    AcceptRecord record;
};

TEST_F(AsyncSslListenerTest, TakesNothingBeforeTheFirstAcceptAndHandsOutOnALaterTurn) {
    loop.runSync([&] { EXPECT_EQ(inner->accepts, 0); });
    loop.runSync([&] { listener->accept(record.handler()); });
    loop.runSync([&] { EXPECT_EQ(inner->accepts, 1); });
    ASSERT_TRUE(connectClient().handshake());
    ASSERT_TRUE(waitOnLoop(loop, [&] { return record.calls == 1; }));
    EXPECT_EQ(record.error, 0);
    ASSERT_NE(record.socket, nullptr);

    // A connection that is already established when accept is called.
    ASSERT_TRUE(connectClient().handshake());
    // No user accept waits now, so the finished connection stays with the listener and keeps
    // pendingCount at 1.
    ASSERT_TRUE(waitOnLoop(loop, [&] { return listener->pendingCount() == 1; }));
    loop.runSync([&] {
        record.inside = true;
        listener->accept(record.handler());
        record.inside = false;
    });
    ASSERT_TRUE(waitOnLoop(loop, [&] { return record.calls == 2; }));
    EXPECT_FALSE(record.calledInside);
}

// The local factory dies at the end of the first block, leaving the listener's own reference to
// keep the context alive. The client still comes from the fixture's factory.
TEST_F(AsyncSslListenerTest, AcceptsAfterTheFactoryThatMadeItsContextIsGone) {
    loop.runSync([&] {
        auto own = std::make_unique<AsyncSslSocketFactory>(loop.reactor(), nullptr);
        own->loadCertificateChainFile(TestPki::shared().localhostCert());
        own->loadPrivateKeyFile(TestPki::shared().localhostKey());
        listener = std::make_shared<AsyncSslListener>(loop.reactor(), inner, own->serverContext());
    });
    loop.runSync([&] { listener->accept(record.handler()); });
    ASSERT_TRUE(connectClient().handshake());
    ASSERT_TRUE(waitOnLoop(loop, [&] { return record.calls == 1; }));
    EXPECT_EQ(record.error, 0);
    EXPECT_NE(record.socket, nullptr);
}

// The empty handler is refused before anything is stored, so the accept after it is valid and only
// the third call finds one in progress.
TEST_F(AsyncSslListenerTest, MisuseThrows) {
    loop.runSync([&] {
        EXPECT_THROW(listener->accept({}), std::logic_error);
        listener->accept(record.handler());
        try {
            listener->accept(record.handler());
            ADD_FAILURE();
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "Async accept already in progress");
        }
    });
}

// The handler gets the inner error number unchanged, here 24, together with a null socket.
TEST_F(AsyncSslListenerTest, AnInnerAcceptErrorReachesTheWaitingUser) {
    loop.runSync([&] { listener->accept(record.handler()); });
    loop.runSync([&] { inner->fail(24); });
    ASSERT_TRUE(waitOnLoop(loop, [&] { return record.calls == 1; }));
    EXPECT_EQ(record.error, 24);
    EXPECT_EQ(record.socket, nullptr);
}

TEST_F(AsyncSslListenerTest, AFailedHandshakeNeverReachesTheUserAndFreesItsPlace) {
    loop.runSync([&] { listener->accept(record.handler()); });
    loop.runSync([&] {
        auto far = inner->connect(loop.reactor());
        farEnds.push_back(far);
        // Plain text in place of a TLS record makes SSL_accept fail instead of waiting for more.
        static const char junk[] = "GET / HTTP/1.0\r\n\r\n";
        const ConstBuffer region{junk, sizeof(junk) - 1};
        far->send(&region, 1, Delegate<void(size_t, int)>([](void*, size_t, int) {}, nullptr));
    });
    // The user's accept makes inner accept 1 and delivering the connection makes 2; the count
    // falling back to 0 then shows that the failed entry was dropped.
    ASSERT_TRUE(
        waitOnLoop(loop, [&] { return listener->pendingCount() == 0 && inner->accepts == 2; }));
    EXPECT_EQ(record.calls, 0);
    ASSERT_TRUE(connectClient().handshake());
    ASSERT_TRUE(waitOnLoop(loop, [&] { return record.calls == 1; }));
    EXPECT_NE(record.socket, nullptr);
}

TEST_F(AsyncSslListenerTest, AHandshakeThatNeverCompletesTimesOut) {
    loop.runSync([&] {
        // Set before the connection arrives, because the listener reads the time-out when it
        // starts the handshake.
        listener->setHandshakeTimeout(Duration::milliseconds(50));
        listener->accept(record.handler());
        // No client runs on this far end, so the server handshake gets no bytes and waits until
        // the 50 ms are over.
        farEnds.push_back(inner->connect(loop.reactor()));
    });
    EXPECT_EQ(pendingCount(), 1U);
    ASSERT_TRUE(waitOnLoop(loop, [&] { return listener->pendingCount() == 0; }));
    // The freed place takes the next connection.
    ASSERT_TRUE(connectClient().handshake());
    ASSERT_TRUE(waitOnLoop(loop, [&] { return record.calls == 1; }));
}

// The record drops the fixture's pointer from inside the completion, so completeUserAccept has to
// learn from its stub that the listener is gone and skip placeFreed.
TEST_F(AsyncSslListenerTest, TheAcceptCompletionMayDestroyTheListener) {
    record.destroyOnAccept = &listener;
    loop.runSync([&] { listener->accept(record.handler()); });
    ASSERT_TRUE(connectClient().handshake());
    ASSERT_TRUE(waitOnLoop(loop, [&] { return record.calls == 1; }));
    loop.runSync([&] { EXPECT_EQ(listener, nullptr); });
    // The accepted connection outlives its listener.
    SyncSocket server(loop, record.socket);
    EXPECT_EQ(clients.back()->send("still here").second, 0);
    EXPECT_EQ(server.receiveAll(10).bytes, "still here");
    loop.runSync([&] { record.socket.reset(); });
}

}  // namespace
}  // namespace quorvel
