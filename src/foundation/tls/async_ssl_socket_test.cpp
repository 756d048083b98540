/*
 * Drives a TLS client and server against each other inside one process, over a pair of in-memory
 * transports, and checks what their completions report. The fixture builds the factory and the
 * client; establish() runs both handshakes and turns the server's state into a second
 * AsyncSslSocket. Socket calls are made on the reactor thread through loop.runSync, completions
 * write into a Recorder, and the test thread waits until a record appears. A record must be reset
 * before the next wait on it, or that wait succeeds at once on the old result.
 */
#include "foundation/tls/async_ssl_socket.h"

#include <optional>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "foundation/net/testing/memory_socket.h"
#include "foundation/tls/async_ssl_socket_factory.h"
#include "tests/support/loop_wait.h"
#include "tests/support/peer_process.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/test_pki.h"

namespace quorvel {
namespace {

using testing::MemorySocket;
using testing::ReactorThread;
using testing::TestPki;

const TestPki& pki() {
    return TestPki::shared();
}

// Runs the server handshake on a state, as the listener does, and hands over.
class ServerHandshake : public SslSocketState::Observer {
public:
    ServerHandshake(std::shared_ptr<AsyncSocket> transport, SSL_CTX* context)
        : state(std::make_shared<SslSocketState>(std::move(transport), context)) {
        state->setObserver(this);
        state->startRead();
        // Takes the first step without waiting for a callback, since the client's opening bytes
        // may have been sent before this object existed.
        onActivity();
    }
    void onActivity() override {
        // Testing done first keeps later calls away from state, which establish() sets to null
        // after the hand-over. Any result but 1 leaves done false, so a failed handshake looks
        // like one still waiting and shows up as a time-out in the test.
        if (!done && SSL_accept(state->ssl()) == 1) {
            done = true;
        }
    }
    void onSocketError(int, bool) override {}
    std::shared_ptr<SslSocketState> state;
    bool done = false;
};

struct Received {
    size_t bytes = 0;
    // Starts at -1 so that a record nobody filled in cannot pass for success, which is 0.
    int error = -1;
    bool endOfStream = false;
};

// Completion records that tests wait on; the delegates point at them.
struct Recorder {
    // Empty until the completion runs, which lets a wait tell "not called yet" from "called with
    // false".
    std::optional<bool> connected;
    std::optional<std::pair<size_t, int>> sent;
    std::optional<Received> received;
    int connectCalls = 0;
    int sendCalls = 0;
    int receiveCalls = 0;
    // When set, holds a socket that onReceive lets go of, so that the socket can be destroyed from
    // within its own completion.
    std::shared_ptr<AsyncSocket> releaseOnReceive;

    void onConnect(bool ok) {
        ++connectCalls;
        connected = ok;
    }
    void onSend(size_t bytes, int error) {
        ++sendCalls;
        sent = std::make_pair(bytes, error);
    }
    void onReceive(size_t bytes, int error, bool endOfStream) {
        ++receiveCalls;
        received = Received{bytes, error, endOfStream};
        releaseOnReceive.reset();
    }
    AsyncSocket::ConnectHandler connectHandler() {
        return makeDelegate<&Recorder::onConnect>(this);
    }
    AsyncSocket::SendHandler sendHandler() { return makeDelegate<&Recorder::onSend>(this); }
    AsyncSocket::ReceiveHandler receiveHandler() {
        return makeDelegate<&Recorder::onReceive>(this);
    }
};

// Fixture with a wrapped client that trusts the test CA and a server side that is still a bare
// transport; tests that need a finished connection call establish() first.
class AsyncSslSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        TARVO_REQUIRE_PEER("openssl");
        loop.runSync([&] {
            // The inner factory is null because these tests only wrap transports they already
            // have.
            factory = std::make_unique<AsyncSslSocketFactory>(loop.reactor(), nullptr);
            factory->loadVerifyFile(pki().caCert());
            factory->loadCertificateChainFile(pki().localhostCert());
            factory->loadPrivateKeyFile(pki().localhostKey());
            std::tie(clientTransport, serverTransport) = MemorySocket::makePair(loop.reactor());
            client = factory->wrap(clientTransport);
        });
    }

    ~AsyncSslSocketTest() override {
        // Everything tied to the reactor is released on its thread, with the sockets going before
        // their transports and the factory last. The loop is then drained while the recorders, at
        // which the delegates point, still exist.
        loop.runSync([&] {
            client.reset();
            server.reset();
            serverHandshake.reset();
            clientTransport.reset();
            serverTransport.reset();
            factory.reset();
        });
        testing::drainLoop(loop);
    }

    // Returns false on time-out. Tests use the long default for what must happen and pass 100 ms
    // for what must not, so the latter always cost the full wait.
    bool waitOnLoop(const std::function<bool()>& predicate,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return testing::waitOnLoop(loop, predicate, timeout);
    }

    // Handshakes both ends and leaves an AsyncSslSocket on each.
    void establish() {
        loop.runSync([&] {
            serverHandshake =
                std::make_unique<ServerHandshake>(serverTransport, factory->serverContext());
            ASSERT_TRUE(client->setExpectedHost("localhost"));
            client->startHandshake(clientEvents.connectHandler());
        });
        // Both ends must be awaited: in TLS 1.3 the client is done as soon as it has sent its last
        // message, before the server has processed it.
        ASSERT_TRUE(waitOnLoop(
            [&] { return clientEvents.connected.has_value() && serverHandshake->done; }));
        ASSERT_TRUE(*clientEvents.connected);
        loop.runSync([&] {
            server = std::make_shared<AsyncSslSocket>(loop.reactor(), serverHandshake->state);
            // Drops the helper's share of the state, so that a later server.reset() really ends
            // the connection.
            serverHandshake->state.reset();
        });
    }

    void serverSends(const std::string& text) {
        loop.runSync([&] {
            // The socket reads straight from the caller's memory until the send completes, so the
            // text is kept in a member rather than in the argument.
            serverOut = text;
            serverRegion = ConstBuffer{serverOut.data(), serverOut.size()};
            server->send(&serverRegion, 1, serverEvents.sendHandler());
        });
        ASSERT_TRUE(waitOnLoop([&] { return serverEvents.sent.has_value(); }));
        // Cleared so that the next serverSends waits for its own completion and not for this one.
        serverEvents.sent.reset();
    }

    // Starts a receive and returns without waiting. clientIn must not be resized or refilled until
    // the completion has run, because the socket writes into it directly.
    void clientReceives(size_t size, bool completeFill) {
        loop.runSync([&] {
            clientIn.assign(size, 0);
            clientRegion = MutableBuffer{clientIn.data(), clientIn.size()};
            client->receive(&clientRegion, 1, completeFill, clientEvents.receiveHandler());
        });
    }

    // Declared first and so destroyed last, after the members that use its reactor.
    ReactorThread loop;
    std::unique_ptr<AsyncSslSocketFactory> factory;
    std::shared_ptr<MemorySocket> clientTransport;
    std::shared_ptr<MemorySocket> serverTransport;
    std::shared_ptr<SecureSocket> client;
    std::shared_ptr<AsyncSslSocket> server;
    std::unique_ptr<ServerHandshake> serverHandshake;
    Recorder clientEvents;
    Recorder serverEvents;
    std::string serverOut;
    ConstBuffer serverRegion{};
    std::vector<char> clientIn;
    MutableBuffer clientRegion{};
};

TEST_F(AsyncSslSocketTest, ReceiveWithoutCompleteFillTakesWhatIsThereAndWithItWaitsForAll) {
    establish();
    serverSends(std::string(40, 'a'));
    clientReceives(100, false);
    ASSERT_TRUE(waitOnLoop([&] { return clientEvents.received.has_value(); }));
    EXPECT_EQ(clientEvents.received->bytes, 40U);
    EXPECT_EQ(clientEvents.received->error, 0);

    clientEvents.received.reset();
    clientReceives(100, true);
    serverSends(std::string(60, 'b'));
    // 60 of the 100 bytes are in, so a complete fill must still be waiting; the next 40 bring it
    // to exactly 100.
    EXPECT_FALSE(waitOnLoop([&] { return clientEvents.received.has_value(); },
                            std::chrono::milliseconds(100)));
    serverSends(std::string(40, 'c'));
    ASSERT_TRUE(waitOnLoop([&] { return clientEvents.received.has_value(); }));
    EXPECT_EQ(clientEvents.received->bytes, 100U);
    EXPECT_EQ(std::string(clientIn.begin(), clientIn.end()),
              std::string(60, 'b') + std::string(40, 'c'));
}

TEST_F(AsyncSslSocketTest, MisuseThrowsAtOnce) {
    establish();
    // Static because the accepted send below is still pending when the lambda returns and goes on
    // pointing at this byte.
    static char byte = 0;
    loop.runSync([&] {
        const ConstBuffer empty{&byte, 0};
        EXPECT_THROW(client->send(&empty, 1, clientEvents.sendHandler()), std::invalid_argument);
        // A region of zero length and no region at all both count as an empty call.
        EXPECT_THROW(client->send(nullptr, 0, clientEvents.sendHandler()), std::invalid_argument);
        MutableBuffer none{&byte, 0};
        EXPECT_THROW(client->receive(&none, 1, false, clientEvents.receiveHandler()),
                     std::invalid_argument);
        const ConstBuffer one{&byte, 1};
        // Stays pending for the rest of this lambda: completions do not run inside send, and the
        // lambda itself occupies the reactor thread.
        client->send(&one, 1, clientEvents.sendHandler());
        try {
            client->send(&one, 1, clientEvents.sendHandler());
            ADD_FAILURE() << "second send accepted";
        } catch (const std::logic_error& e) {
            // std::invalid_argument derives from std::logic_error, so the text is what proves
            // which check refused the call.
            EXPECT_STREQ(e.what(), "Unexpected send call");
        }
        EXPECT_THROW(client->sendTo(SocketAddress(), &one, 1), std::logic_error);
        EXPECT_THROW(client->receiveFrom(&none, 1, {}), std::logic_error);
    });
}

TEST_F(AsyncSslSocketTest, ConnectDuringAHandshakeThrows) {
    loop.runSync([&] {
        client->setExpectedHost("localhost");
        // No server end exists in this test, so nothing can finish the handshake before connect is
        // tried.
        client->startHandshake(clientEvents.connectHandler());
        try {
            client->connect(SocketAddress(), clientEvents.connectHandler());
            ADD_FAILURE() << "connect during a handshake accepted";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "Connect already in progress");
        }
    });
}

TEST_F(AsyncSslSocketTest, CloseNotifyEndsTheStreamWhileABareCloseIsAnError) {
    establish();
    // Asks for a complete fill to show that the peer's close_notify ends even a receive that still
    // lacks all its bytes.
    clientReceives(100, true);
    // The server socket's destruction sends close_notify before the transport goes.
    loop.runSync([&] { server.reset(); });
    ASSERT_TRUE(waitOnLoop([&] { return clientEvents.received.has_value(); }));
    EXPECT_EQ(clientEvents.received->bytes, 0U);
    EXPECT_EQ(clientEvents.received->error, 0);
    EXPECT_TRUE(clientEvents.received->endOfStream);
}

TEST_F(AsyncSslSocketTest, BytesBeforeABareCloseAreDeliveredWithTheTransportError) {
    establish();
    clientReceives(100, true);
    serverSends(std::string(40, 'x'));
    // Ends the transport underneath TLS while the server socket is still alive, so no close_notify
    // goes out. The receive holds 40 of its 100 bytes at that point and must hand them over along
    // with the error.
    loop.runSync([&] { serverTransport->closeWrite(); });
    ASSERT_TRUE(waitOnLoop([&] { return clientEvents.received.has_value(); }));
    EXPECT_EQ(clientEvents.received->bytes, 40U);
    // The transport's end carries no error code of its own: it is a system-call end.
    EXPECT_EQ(clientEvents.received->error, SSL_ERROR_SYSCALL);
    EXPECT_FALSE(clientEvents.received->endOfStream);
    EXPECT_EQ(std::string(clientIn.begin(), clientIn.begin() + 40), std::string(40, 'x'));
}

TEST_F(AsyncSslSocketTest, ATransportErrorWithNoReceivePendingIsKeptForTheNextReceives) {
    establish();
    serverSends(std::string(10, 'y'));
    loop.runSync([&] { serverTransport->fail(104); });
    // Let the failure reach the client while nothing is waiting for it.
    ASSERT_TRUE(waitOnLoop([&] { return clientTransport->receivesStarted() > 0; }));
    clientReceives(100, false);
    ASSERT_TRUE(waitOnLoop([&] { return clientEvents.received.has_value(); }));
    // The plaintext that was already in is delivered first.
    if (clientEvents.received->error == 0) {
        // Both orders are accepted: the 10 bytes may come first with error 0, in which case a
        // second receive has to fetch the error, or the error may come with the first receive.
        EXPECT_EQ(clientEvents.received->bytes, 10U);
        clientEvents.received.reset();
        clientReceives(100, false);
        ASSERT_TRUE(waitOnLoop([&] { return clientEvents.received.has_value(); }));
    }
    EXPECT_EQ(clientEvents.received->error, 104);
    EXPECT_FALSE(clientEvents.received->endOfStream);
    clientEvents.received.reset();
    // Asks once more to show that reporting the error does not use it up.
    clientReceives(100, false);
    ASSERT_TRUE(waitOnLoop([&] { return clientEvents.received.has_value(); }));
    EXPECT_EQ(clientEvents.received->error, 104);
}

TEST_F(AsyncSslSocketTest, CancelDuringTheHandshakeNeverCompletesAndKeepsTheTransport) {
    loop.runSync([&] {
        client->setExpectedHost("localhost");
        client->startHandshake(clientEvents.connectHandler());
    });
    // Waits until the client's first bytes are out, so that cancel falls in the middle of a
    // handshake and not before it.
    ASSERT_TRUE(waitOnLoop([&] { return !clientTransport->sentBytes().empty(); }));
    loop.runSync([&] {
        client->cancel();
        // The server starts only after the cancel, so its answer reaches a client that has no
        // completion to call.
        serverHandshake =
            std::make_unique<ServerHandshake>(serverTransport, factory->serverContext());
    });
    ASSERT_TRUE(waitOnLoop([&] { return !serverTransport->sentBytes().empty(); }));
    EXPECT_FALSE(
        waitOnLoop([&] { return clientEvents.connectCalls > 0; }, std::chrono::milliseconds(100)));
    // The transport and the TLS connection were left alone: the handshake can go on.
    loop.runSync([&] { client->startHandshake(clientEvents.connectHandler()); });
    ASSERT_TRUE(waitOnLoop([&] { return clientEvents.connected.has_value(); }));
    EXPECT_TRUE(*clientEvents.connected);
    // Both attempts used the same recorder, so a count of 1 shows that the cancelled handler was
    // never called, not even late.
    EXPECT_EQ(clientEvents.connectCalls, 1);
}

TEST_F(AsyncSslSocketTest, DestroyedOrCancelledSocketsCallNoCompletion) {
    establish();
    static const char byte = 'z';
    loop.runSync([&] {
        const ConstBuffer one{&byte, 1};
        client->send(&one, 1, clientEvents.sendHandler());
        // Destroying and cancelling in the same lambda as the sends leaves no chance for a
        // completion to run in between.
        client.reset();
        server->send(&one, 1, serverEvents.sendHandler());
        server->cancel();
    });
    EXPECT_FALSE(waitOnLoop([&] { return clientEvents.sendCalls + serverEvents.sendCalls > 0; },
                            std::chrono::milliseconds(100)));
    // The cancelled socket is still usable.
    serverSends("after cancel");
}

TEST_F(AsyncSslSocketTest, ACompletionMayReleaseTheLastReferenceToItsSocket) {
    establish();
    clientReceives(100, false);
    loop.runSync([&] {
        // Moves the test's reference into the recorder. The receive is already pending, so its
        // completion drops that reference while the socket's own code is still on the call stack.
        clientEvents.releaseOnReceive = client;
        client.reset();
    });
    serverSends("bye");
    ASSERT_TRUE(waitOnLoop([&] { return clientEvents.received.has_value(); }));
    EXPECT_EQ(clientEvents.received->bytes, 3U);
    EXPECT_EQ(clientEvents.receiveCalls, 1);
}

TEST_F(AsyncSslSocketTest, VerifyingClientRefusesAHandshakeWithoutAnExpectedHost) {
    loop.runSync([&] {
        serverHandshake =
            std::make_unique<ServerHandshake>(serverTransport, factory->serverContext());
        // setExpectedHost is left out on purpose: a verifying client must fail here instead of
        // accepting any name the CA has signed.
        client->startHandshake(clientEvents.connectHandler());
    });
    ASSERT_TRUE(waitOnLoop([&] { return clientEvents.connected.has_value(); }));
    EXPECT_FALSE(*clientEvents.connected);
}

TEST_F(AsyncSslSocketTest, UnverifiedClientTrustsAnyServerOnlyWhenToldTo) {
    loop.runSync([&] {
        // This factory dies when the lambda returns, with the handshake still under way; the SSL
        // object's own count on the context keeps that valid.
        AsyncSslSocketFactory trusting(loop.reactor(), nullptr, false);
        client = trusting.wrap(clientTransport);
        serverHandshake =
            std::make_unique<ServerHandshake>(serverTransport, factory->serverContext());
        // No CA file is loaded into this factory and the name is not the one the other tests
        // expect, yet the handshake has to succeed.
        client->setExpectedHost(TestPki::kOtherName);
        client->startHandshake(clientEvents.connectHandler());
    });
    ASSERT_TRUE(waitOnLoop([&] { return clientEvents.connected.has_value(); }));
    EXPECT_TRUE(*clientEvents.connected);
}

TEST(AsyncSslSocketFactory, LoadingFailuresThrowAndChangeNothing) {
    TARVO_REQUIRE_PEER("openssl");
    ReactorThread loop;
    // Starts with verification off, so that the later switch to SSL_VERIFY_PEER can only come from
    // the successful load.
    AsyncSslSocketFactory factory(loop.reactor(), nullptr, false);
    EXPECT_EQ(SSL_CTX_get_verify_mode(factory.clientContext()), SSL_VERIFY_NONE);
    try {
        factory.loadVerifyFile("/nonexistent/ca.pem");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to load verify file");
    }
    // The failed load must have thrown before it reached verifyPeers.
    EXPECT_EQ(SSL_CTX_get_verify_mode(factory.clientContext()), SSL_VERIFY_NONE);
    EXPECT_THROW(factory.loadCertificateChainFile("/nonexistent/c.pem"), std::runtime_error);
    // A file that exists and loads as a trust anchor must still be refused as a private key.
    EXPECT_THROW(factory.loadPrivateKeyFile(pki().caCert()), std::runtime_error);
    factory.loadVerifyFile(pki().caCert());
    EXPECT_EQ(SSL_CTX_get_verify_mode(factory.clientContext()), SSL_VERIFY_PEER);
    const uint64_t options = SSL_CTX_get_options(factory.serverContext());
    EXPECT_NE(options & SSL_OP_NO_TLSv1_1, 0U);
    EXPECT_NE(options & SSL_OP_NO_TLSv1, 0U);
    AsyncSslSocketFactory defaults(loop.reactor(), nullptr);
    EXPECT_EQ(SSL_CTX_get_verify_mode(defaults.clientContext()), SSL_VERIFY_PEER);
}

}  // namespace
}  // namespace quorvel
