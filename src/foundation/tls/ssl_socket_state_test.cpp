/*
 * Runs real TLS handshakes between a client and a server Endpoint over a pair of in-memory
 * sockets, both served by one reactor thread. Most tests call connect, wait until handshakeEnded
 * holds, and then act or check inside runSync, because the state may be used on the reactor thread
 * only. Endpoint plays the observer and makes the SSL calls; a few tests drop or replace it to
 * look at the rings and at destruction on their own. The fixture owns both ends, and TearDown
 * destroys them on the loop.
 */
#include "foundation/tls/ssl_socket_state.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "foundation/log/logger.h"
#include "foundation/net/testing/memory_socket.h"
#include "tests/support/log_capture.h"
#include "tests/support/loop_wait.h"
#include "tests/support/peer_process.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/test_pki.h"

namespace quorvel {
namespace {

using testing::MemorySocket;
using testing::ReactorThread;
using testing::TestPki;
using testing::waitOnLoop;

// SSL_CTX is reference counted and each SSL object holds its own reference, so a test may drop its
// context before the endpoints built on it.
struct ContextDeleter {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, ContextDeleter>;

const TestPki& pki() {
    return TestPki::shared();
}

// The checks are EXPECTs, so a missing or mismatched key file is reported here and the test still
// goes on to fail at its handshake.
ContextPtr serverContext(const std::string& cert, const std::string& key) {
    ContextPtr context(SSL_CTX_new(TLS_server_method()));
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(context.get(), cert.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(context.get(), key.c_str(), SSL_FILETYPE_PEM), 1);
    return context;
}

ContextPtr verifyingClientContext(const std::string& caFile) {
    ContextPtr context(SSL_CTX_new(TLS_client_method()));
    EXPECT_EQ(SSL_CTX_load_verify_locations(context.get(), caFile.c_str(), nullptr), 1);
    // Without SSL_VERIFY_PEER a client carries on after a failed certificate check, and the name
    // and CA tests would see an established connection.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    return context;
}

// Drives one engine the way the TLS socket does: handshake on every activity,
// then writes what it was given and reads whatever arrives.
class Endpoint : public SslSocketState::Observer {
public:
    Endpoint(std::shared_ptr<AsyncSocket> socket, SSL_CTX* context, bool server)
        : state(std::make_shared<SslSocketState>(std::move(socket), context)), server_(server) {
        state->setObserver(this);
    }

    // The receive is started first, then the handshake is pushed once by hand: the client has to
    // speak first, and no activity would come before its hello is sent.
    void start() {
        state->startRead();
        onActivity();
    }

    // Safe to call at any time on the loop, since each step picks up where the last call stopped.
    // One call can finish the handshake, write and read, which matters because application data
    // may arrive together with the last handshake message.
    void onActivity() override {
        if (!established && !failed) {
            // SSL_get_error also looks at the thread's error queue, so a leftover entry could turn
            // a plain wait into a failure.
            ERR_clear_error();
            const int result = server_ ? SSL_accept(state->ssl()) : SSL_connect(state->ssl());
            if (result == 1) {
                established = true;
            } else {
                const int error = SSL_get_error(state->ssl(), result);
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                    failed = true;
                    verifyResult = SSL_get_verify_result(state->ssl());
                    return;
                }
            }
        }
        if (!established) {
            return;
        }
        while (written < toSend.size()) {
            // After a wait for room, written has not moved, so the next call offers the same
            // pointer and length. OpenSSL requires that when a write is retried; toSend must not
            // change in between.
            const size_t chunk = std::min<size_t>(toSend.size() - written, 64 * 1024);
            const int n = SSL_write(state->ssl(), toSend.data() + written, static_cast<int>(chunk));
            if (n <= 0) {
                writeWaits += SSL_get_error(state->ssl(), n) == SSL_ERROR_WANT_WRITE ? 1 : 0;
                break;
            }
            written += static_cast<size_t>(n);
        }
        char buffer[4096];
        // Reads until OpenSSL has nothing more to give. Decrypted bytes left inside it would bring
        // no further activity, and the transfer could stall.
        for (;;) {
            const int n = SSL_read(state->ssl(), buffer, sizeof(buffer));
            if (n > 0) {
                received.insert(received.end(), buffer, buffer + n);
                continue;
            }
            lastReadError = SSL_get_error(state->ssl(), n);
            // SSL_ERROR_ZERO_RETURN means that the peer's close_notify arrived. The flag stays
            // set, so a later read result cannot hide it.
            closeNotifySeen = closeNotifySeen || lastReadError == SSL_ERROR_ZERO_RETURN;
            break;
        }
    }

    void onSocketError(int error, bool endOfStream) override {
        ++socketErrors;
        lastSocketError = error;
        lastEndOfStream = endOfStream;
    }

    std::shared_ptr<SslSocketState> state;
    bool established = false;
    bool failed = false;
    long verifyResult = X509_V_OK;
    std::vector<uint8_t> toSend;
    size_t written = 0;
    size_t writeWaits = 0;
    std::vector<uint8_t> received;
    int lastReadError = 0;
    bool closeNotifySeen = false;
    int socketErrors = 0;
    int lastSocketError = 0;
    bool lastEndOfStream = false;

private:
    bool server_;
};

class SslSocketStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        TARVO_REQUIRE_PEER("openssl");
        serverCtx = serverContext(pki().localhostCert(), pki().localhostKey());
        clientCtx = verifyingClientContext(pki().caCert());
        newTransport();
    }

    void newTransport() {
        auto [a, b] = MemorySocket::makePair(loop.reactor());
        clientSocket = a;
        serverSocket = b;
    }

    // The expected host is set before the client starts, because the hello carries the server name
    // and the certificate is checked during the handshake. Everything runs in one loop task, so no
    // completion comes between the steps.
    void connect(SSL_CTX* clientContext, const std::string& host = "localhost") {
        loop.runSync([&] {
            client = std::make_unique<Endpoint>(clientSocket, clientContext, false);
            server = std::make_unique<Endpoint>(serverSocket, serverCtx.get(), true);
            client->state->setExpectedHost(host);
            server->start();
            client->start();
        });
    }

    // Read on the loop thread.
    bool handshakeEnded() const {
        // Both sides must be done, as one can finish before the other. A failure on either side
        // also ends the wait, and tests then check which result they got.
        return (client->established && server->established) || client->failed || server->failed;
    }

    // Destroying an endpoint runs the state's shutdown, which belongs on the loop thread. The
    // endpoints go before the fixture's socket pointers.
    void TearDown() override {
        loop.runSync([&] {
            client.reset();
            server.reset();
            clientSocket.reset();
            serverSocket.reset();
        });
        testing::drainLoop(loop);
    }

    ReactorThread loop;
    std::shared_ptr<MemorySocket> clientSocket;
    std::shared_ptr<MemorySocket> serverSocket;
    ContextPtr serverCtx;
    ContextPtr clientCtx;
    std::unique_ptr<Endpoint> client;
    std::unique_ptr<Endpoint> server;
    // Bytes a test sends raw; they must live until the send completes.
    std::vector<uint8_t> wire;
};

TEST_F(SslSocketStateTest, HandshakesAndMovesAMebibyteBothWaysThroughTheRings) {
    std::vector<uint8_t> upstream(1 << 20);
    std::vector<uint8_t> downstream(1 << 20);
    // The two directions carry different patterns, starting 3, 10, 17 and 1, 14, 27, so swapped or
    // reordered data shows up in the comparison.
    for (size_t i = 0; i < upstream.size(); ++i) {
        upstream[i] = static_cast<uint8_t>(i * 7 + 3);
        downstream[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    connect(clientCtx.get());
    ASSERT_TRUE(waitOnLoop(loop, [&] { return handshakeEnded(); }));
    loop.runSync([&] {
        ASSERT_TRUE(client->established);
        client->toSend = upstream;
        server->toSend = downstream;
        // Filling toSend triggers nothing by itself; this call starts the writing, and completed
        // sends keep it going.
        client->onActivity();
        server->onActivity();
    });
    ASSERT_TRUE(waitOnLoop(
        loop,
        [&] {
            return server->received.size() == upstream.size() &&
                   client->received.size() == downstream.size();
        },
        std::chrono::seconds(20)));
    loop.runSync([&] {
        EXPECT_TRUE(server->received == upstream);
        EXPECT_TRUE(client->received == downstream);
        // 64 KiB writes cannot fit a 17 KiB ring: the BIO took them in parts and
        // OpenSSL waited for room.
        EXPECT_GT(client->writeWaits, 0U);
        EXPECT_LE(client->state->output().size(), SslSocketState::kRingCapacity);
    });
}

TEST_F(SslSocketStateTest, RingsStayHandshakeSizedUntilTheHandshakeIsDoneThenGrow) {
    loop.runSync([&] {
        client = std::make_unique<Endpoint>(clientSocket, clientCtx.get(), false);
        EXPECT_EQ(client->state->input().capacity(), SslSocketState::kHandshakeRingCapacity);
        EXPECT_EQ(client->state->output().capacity(), SslSocketState::kHandshakeRingCapacity);
        // This endpoint never started, so the socket carried no bytes and connect can use the same
        // pair.
        client.reset();
    });
    connect(clientCtx.get());
    ASSERT_TRUE(waitOnLoop(loop, [&] { return handshakeEnded(); }));
    std::vector<uint8_t> upstream(256 * 1024, 0x5a);
    loop.runSync([&] {
        ASSERT_TRUE(client->established);
        client->toSend = upstream;
        client->onActivity();
    });
    ASSERT_TRUE(waitOnLoop(
        loop, [&] { return server->received.size() == upstream.size(); },
        std::chrono::seconds(20)));
    loop.runSync([&] {
        EXPECT_TRUE(server->received == upstream);
        // Growth happens when a transport operation starts after the handshake, which is why data
        // is sent first. The server sends no application data, yet its output ring grows too,
        // because starting a receive looks at both rings.
        for (const Endpoint* end : {client.get(), server.get()}) {
            EXPECT_EQ(end->state->input().capacity(), SslSocketState::kRingCapacity);
            EXPECT_EQ(end->state->output().capacity(), SslSocketState::kRingCapacity);
        }
    });
}

TEST_F(SslSocketStateTest, ChecksTheServerNameAndAddress) {
    struct Case {
        const char* host;
        bool succeeds;
    };
    // The brackets are stripped from an IPv4 literal as well as an IPv6 one, and "LOCALHOST"
    // passes because host names are compared without regard to case.
    for (const Case& c :
         {Case{"localhost", true}, Case{"127.0.0.1", true}, Case{"[127.0.0.1]", true},
          Case{"127.0.0.2", false}, Case{TestPki::kOtherName, false}, Case{"LOCALHOST", true}}) {
        SCOPED_TRACE(c.host);
        // Each case needs an unused transport and new endpoints. On the first pass the endpoints
        // are still null and this drops just the pair made by SetUp.
        TearDown();
        newTransport();
        connect(clientCtx.get(), c.host);
        ASSERT_TRUE(waitOnLoop(loop, [&] { return handshakeEnded(); }));
        loop.runSync([&] {
            EXPECT_EQ(client->established, c.succeeds);
            if (!c.succeeds) {
                EXPECT_TRUE(client->failed);
                // The host name case and the address case fail with different codes, so either is
                // accepted.
                EXPECT_TRUE(client->verifyResult == X509_V_ERR_HOSTNAME_MISMATCH ||
                            client->verifyResult == X509_V_ERR_IP_ADDRESS_MISMATCH)
                    << client->verifyResult;
            }
        });
    }
}

TEST_F(SslSocketStateTest, RefusesAServerFromAnotherCa) {
    // Trusts another CA than the one that issued the server's certificate, so the client finds no
    // issuer and the handshake fails before any name matters.
    ContextPtr strangerCa = verifyingClientContext(pki().otherCaCert());
    connect(strangerCa.get());
    ASSERT_TRUE(waitOnLoop(loop, [&] { return handshakeEnded(); }));
    loop.runSync([&] {
        EXPECT_TRUE(client->failed);
        EXPECT_EQ(client->verifyResult, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    });
}

TEST_F(SslSocketStateTest, ReadWithNothingReceivedWantsReadAndTheBioReportsTheRings) {
    loop.runSync([&] {
        client = std::make_unique<Endpoint>(clientSocket, clientCtx.get(), false);
        EXPECT_EQ(client->state->name(), "unconnected");
        // SSL_read runs the handshake itself, but it must first know which side this is.
        SSL_set_connect_state(client->state->ssl());
        char byte;
        ERR_clear_error();
        const int n = SSL_read(client->state->ssl(), &byte, 1);
        EXPECT_EQ(n, -1);
        // The read first writes a client hello into the output ring.
        EXPECT_EQ(SSL_get_error(client->state->ssl(), n), SSL_ERROR_WANT_READ);
        BIO* bio = SSL_get_rbio(client->state->ssl());
        EXPECT_EQ(BIO_ctrl_pending(bio), 0U);
        // Bytes leave the ring in onSent and not when the send starts. That completion cannot run
        // during this loop task, so the whole hello is still counted.
        EXPECT_EQ(BIO_ctrl_wpending(bio), client->state->output().size());
        EXPECT_GT(client->state->output().size(), 0U);
        EXPECT_EQ(BIO_flush(bio), 1);
    });
}

TEST_F(SslSocketStateTest, StopsReceivingWhileTheInputRingIsFullAndResumesWhenOpenSslReads) {
    loop.runSync([&] {
        client = std::make_unique<Endpoint>(clientSocket, clientCtx.get(), false);
        // With no observer nobody reads the ring. The state goes on receiving until 17,408 of the
        // 20,000 bytes fill it, and it cannot grow because no handshake is done.
        client->state->setObserver(nullptr);
        client->state->startRead();
        // 20,000 bytes of a plausible TLS record header and body: more than the ring.
        wire.assign(20000, 0x17);
        wire[1] = 0x03;
        wire[2] = 0x03;
        wire[3] = 0x40;
        wire[4] = 0x00;
        const ConstBuffer region{wire.data(), wire.size()};
        serverSocket->send(&region, 1,
                           Delegate<void(size_t, int)>([](void*, size_t, int) {}, nullptr));
    });
    ASSERT_TRUE(waitOnLoop(loop, [&] { return client->state->input().isFull(); }));
    loop.runSync([&] {
        EXPECT_FALSE(client->state->readPending());
        char buffer[100];
        // Stands in for OpenSSL's read: 100 bytes leave the full ring, and readInput starts a
        // receive into the space before it returns.
        EXPECT_EQ(client->state->readInput(buffer, sizeof(buffer)), 100);
        EXPECT_TRUE(client->state->readPending());
    });
}

TEST_F(SslSocketStateTest, EndOfStreamIsReportedOnceAndReadingStops) {
    connect(clientCtx.get());
    ASSERT_TRUE(waitOnLoop(loop, [&] { return handshakeEnded(); }));
    // Ends the stream below TLS without a close_notify, so the client hears of it through
    // onSocketError.
    loop.runSync([&] { serverSocket->closeWrite(); });
    ASSERT_TRUE(waitOnLoop(loop, [&] { return client->socketErrors > 0; }));
    loop.runSync([&] {
        const size_t receives = clientSocket->receivesStarted();
        // The ended stream is remembered, so this call must not reach the transport; the unchanged
        // receive count proves it.
        client->state->startRead();
        EXPECT_EQ(client->socketErrors, 1);
        EXPECT_TRUE(client->lastEndOfStream);
        EXPECT_FALSE(client->state->readPending());
        EXPECT_EQ(clientSocket->receivesStarted(), receives);
    });
}

TEST_F(SslSocketStateTest, ShutdownSendsCloseNotifyAndThenLetsGoOfTheTransport) {
    connect(clientCtx.get());
    ASSERT_TRUE(waitOnLoop(loop, [&] { return handshakeEnded(); }));
    loop.runSync([&] {
        ASSERT_TRUE(client->established);
        // The state lets go of its socket at once while the alert is still on its way. Endpoint
        // passes no reactor, so here the sender keeps itself alive until its send completes.
        client->state->shutdown();
        EXPECT_EQ(client->state->socket(), nullptr);
        EXPECT_EQ(client->state->ssl(), nullptr);
        client->state->startRead();
        EXPECT_FALSE(client->state->readPending());
    });
    ASSERT_TRUE(waitOnLoop(loop, [&] { return server->closeNotifySeen; }));
}

TEST_F(SslSocketStateTest, ObserverMayDestroyTheStateInsideItsCallback) {
    struct Destroyer : SslSocketState::Observer {
        std::shared_ptr<SslSocketState> state;
        int calls = 0;
        void onActivity() override {
            ++calls;
            // Drops the last reference, so the destructor runs while onReceived is still on the
            // stack. onReceived must then notice the expired alive_ token and return without
            // starting another receive.
            state.reset();
        }
        void onSocketError(int, bool) override {}
    };
    auto destroyer = std::make_shared<Destroyer>();
    loop.runSync([&] {
        destroyer->state = std::make_shared<SslSocketState>(clientSocket, clientCtx.get());
        destroyer->state->setObserver(destroyer.get());
        destroyer->state->startRead();
        // The content does not matter, since Destroyer makes no TLS call; arriving bytes are
        // enough to cause the callback.
        wire.assign(20, 'x');
        const ConstBuffer region{wire.data(), wire.size()};
        serverSocket->send(&region, 1,
                           Delegate<void(size_t, int)>([](void*, size_t, int) {}, nullptr));
    });
    ASSERT_TRUE(waitOnLoop(loop, [&] { return destroyer->calls == 1; }));
    loop.runSync([&] { EXPECT_EQ(destroyer->state, nullptr); });
}

TEST_F(SslSocketStateTest, TracesRecordsWithAHexDumpOnTheMessageChannel) {
    testing::LogCapture capture("sslmsg");
    log::setLogLevel("sslmsg", log::Debug);
    connect(clientCtx.get());
    ASSERT_TRUE(waitOnLoop(loop, [&] { return handshakeEnded(); }));
    log::setLogLevel("sslmsg", 0);
    bool sawHello = false;
    for (const auto& text : capture.texts()) {
        // All three marks must stand in one entry: an outgoing message, of handshake type, with a
        // dump line that begins with 01, the type byte of a client hello.
        sawHello = sawHello || (text.find(">>> 0x") != std::string::npos &&
                                text.find("HANDSHAKE") != std::string::npos &&
                                text.find("\n01 ") != std::string::npos);
    }
    EXPECT_TRUE(sawHello);
}

}  // namespace
}  // namespace quorvel
