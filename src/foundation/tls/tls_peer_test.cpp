// TLS against real peers on loopback: openssl s_server / s_client and gnutls-serv /
// gnutls-cli, with certificates made for the test.
#include <thread>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/log/logger.h"
#include "foundation/net/asio_socket_factory.h"
#include "foundation/reactor/scoped_reactor_lock.h"
#include "foundation/tls/async_ssl_listener.h"
#include "foundation/tls/async_ssl_socket_factory.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/peer_process.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/sync_socket.h"
#include "tests/support/test_pki.h"
#include "tests/support/tls_peers.h"
#include "tests/support/wait.h"

namespace quorvel {
namespace {

using testing::ChildProcess;
using testing::ReactorThread;
using testing::SyncAcceptor;
using testing::SyncSocket;
using testing::TestPki;
using testing::TlsPeers;
using testing::waitUntil;

// The servers, the clients and the trust settings take their files from this one set, so a test
// that wants a mismatch has to ask for the "other" certificate or CA by name.
const TestPki& pki() {
    return TestPki::shared();
}

SocketAddress loopback(int port) {
    return SocketAddress(inet::IPv4, inet::Loopback, port);
}

// Printable lines: gnutls-serv echoes text line by line.
std::string pattern(size_t size) {
    // Starts as all newlines, and the loop leaves those at i % 64 == 63 in place, so a full line
    // is 63 characters and its newline. For 1 << 20 bytes that makes 16384 lines, and the last
    // byte, at index 1048575, is a newline; a size that is no multiple of 64 would leave an
    // unfinished line at the end.
    std::string bytes(size, '\n');
    uint32_t x = 12345;
    for (size_t i = 0; i < size; ++i) {
        // Unsigned arithmetic wraps by definition, so the text is the same on each run. The top
        // byte modulo 94, added to '!' (33), stays within 33 to 126: printable, with no space and
        // no stray newline.
        x = x * 1103515245 + 12345;
        if (i % 64 != 63) {
            bytes[i] = static_cast<char>('!' + (x >> 24) % 94);
        }
    }
    return bytes;
}

// A plain TCP connection of the test's own that does nothing (or sends junk).
class RawClient {
public:
    // The socket is blocking, so the outcome of the connect is known when the constructor returns.
    // The kernel completes the connection from the listen backlog, which says nothing about
    // whether the listener has taken it yet.
    explicit RawClient(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    // Hangs up on the listener; clearing a vector of these clients is how a test makes idle peers
    // go away.
    ~RawClient() { close(fd_); }
    bool connected() const { return connected_; }
    void sendJunk() {
        // A plain HTTP request is no TLS record, so the handshake at the other end fails instead
        // of waiting for more. The array also holds the terminating null, hence the - 1: 18 bytes
        // go out. MSG_NOSIGNAL turns a connection that is already closed into a failed
        // expectation, where SIGPIPE would end the test program.
        const char junk[] = "GET / HTTP/1.0\r\n\r\n";
        EXPECT_EQ(::send(fd_, junk, sizeof(junk) - 1, MSG_NOSIGNAL),
                  static_cast<ssize_t>(sizeof(junk) - 1));
    }

private:
    int fd_;
    bool connected_ = false;
};

// One reactor thread drives the sockets of both ends, while the test body blocks on its own thread
// through SyncSocket and SyncAcceptor. Sockets and listeners are created and set up inside
// runSync().
class TlsPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        TARVO_REQUIRE_PEER("openssl");
        plain = std::make_shared<AsioSocketFactory>(loop.reactor());
        tls = std::make_shared<AsyncSslSocketFactory>(loop.reactor(), plain);
        // The factory is equipped for both roles: the CA file is for checking servers, the chain
        // and key are what its listeners present. That lets a test put the same factory at both
        // ends of a connection.
        tls->loadVerifyFile(pki().caCert());
        tls->loadCertificateChainFile(pki().localhostCert());
        tls->loadPrivateKeyFile(pki().localhostKey());
    }

    std::unique_ptr<SyncSocket> tlsClient(const std::string& host,
                                          const std::shared_ptr<AsyncSslSocketFactory>& factory) {
        std::shared_ptr<AsyncSocket> socket;
        // The expected host has to be set before connect(), as the server's certificate is checked
        // against it during the handshake. The reference cast throws std::bad_cast if the factory
        // ever returns a socket that is no SecureSocket.
        loop.runSync([&] {
            socket = factory->createSocket(inet::IPv4, inet::Stream, 0);
            dynamic_cast<SecureSocket&>(*socket).setExpectedHost(host);
        });
        return std::make_unique<SyncSocket>(loop, socket);
    }
    std::unique_ptr<SyncSocket> tlsClient(const std::string& host = "localhost") {
        return tlsClient(host, tls);
    }

    // A TLS listener on a free loopback port.
    std::unique_ptr<SyncAcceptor> listen(int& port,
                                         Duration handshakeTimeout = Duration::seconds(10)) {
        std::shared_ptr<AsyncListener> listener;
        // Stored in the caller's variable, since the test needs the same number for the client it
        // starts next.
        port = testing::freePort(testing::Transport::Tcp);
        loop.runSync([&] {
            listener = tls->createListener(inet::IPv4, inet::Stream, 0);
            // Set before listen(), so that the first connection already gets this limit. The
            // static_cast is unchecked and relies on the TLS factory creating AsyncSslListener
            // objects.
            static_cast<AsyncSslListener&>(*listener).setHandshakeTimeout(handshakeTimeout);
            listener->bind(loopback(port));
            listener->listen(128);
        });
        return std::make_unique<SyncAcceptor>(loop, listener);
    }

    // Declared first and therefore destroyed last: the factories, made with its reactor, are
    // released while the loop object still exists.
    ReactorThread loop;
    std::shared_ptr<AsioSocketFactory> plain;
    std::shared_ptr<AsyncSslSocketFactory> tls;
};

TEST_F(TlsPeerTest, EchoesAMebibyteIntactThroughGnutlsServ) {
    TARVO_REQUIRE_PEER("gnutls-serv");
    int port = 0;
    auto server = TlsPeers::gnutlsEchoServer(pki().localhostCert(), pki().localhostKey(), port);
    auto client = tlsClient();
    ASSERT_TRUE(client->connect(loopback(port)));
    const std::string data = pattern(1 << 20);
    // The echo is drained while the mebibyte goes out in one send, which OpenSSL
    // takes in parts as the output ring empties.
    SyncSocket::Received echoed;
    // Without a reader the echo would fill the buffers between the two processes, the server would
    // stop reading, and the send below would stall until its 30 seconds were over.
    std::thread receiver(
        [&] { echoed = client->receiveAll(data.size(), std::chrono::seconds(30)); });
    const auto sent = client->send(data, std::chrono::seconds(30));
    // The thread writes to echoed, so it must be joined before the checks read it.
    receiver.join();
    EXPECT_EQ(sent.first, data.size());
    EXPECT_EQ(sent.second, 0);
    EXPECT_EQ(echoed.error, 0);
    EXPECT_EQ(echoed.bytes.size(), data.size());
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both mebibytes on a mismatch.
    EXPECT_TRUE(echoed.bytes == data);
}

TEST_F(TlsPeerTest, EchoesAMebibyteOfBinaryThroughOurOwnListener) {
    int port = 0;
    auto acceptor = listen(port);
    acceptor->startAccept();
    auto client = tlsClient();
    ASSERT_TRUE(client->connect(loopback(port)));
    auto accepted = acceptor->waitAccepted(std::chrono::seconds(10));
    ASSERT_NE(accepted, nullptr);
    SyncSocket server(loop, accepted);
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        // Keeps bits 13 to 20 of the product, so the data has bytes that a text echo could not
        // carry: i = 0 gives 0x00 and i = 1 gives 0xBB.
        data[i] = static_cast<char>((i * 2654435761U) >> 13);
    }
    SyncSocket::Received echoed;
    // Takes in the whole mebibyte before it returns any of it, so the way back is one large send
    // too. The second thread must already be receiving by then, just as this one receives while
    // the client sends.
    std::thread echo([&] {
        const auto in = server.receiveAll(data.size(), std::chrono::seconds(30));
        server.send(in.bytes, std::chrono::seconds(30));
    });
    std::thread receiver(
        [&] { echoed = client->receiveAll(data.size(), std::chrono::seconds(30)); });
    const auto sent = client->send(data, std::chrono::seconds(30));
    receiver.join();
    echo.join();
    EXPECT_EQ(sent.first, data.size());
    EXPECT_EQ(echoed.error, 0);
    EXPECT_TRUE(echoed.bytes == data);
}

TEST_F(TlsPeerTest, TalksToOpensslServerAndTracesItsRecords) {
    TARVO_REQUIRE_PEER("openssl");
    int port = 0;
    auto server =
        TlsPeers::opensslServer(pki().localhostCert(), pki().localhostKey(), {"-msg"}, port);
    testing::LogCapture trace("sslmsg");
    // Raised for the connect alone, so the trace holds the records of the handshake. The level is
    // put back before ASSERT_TRUE, which leaves the test on failure and would otherwise keep
    // tracing on for the tests that follow.
    log::setLogLevel("sslmsg", log::Debug);
    auto client = tlsClient();
    const bool connected = client->connect(loopback(port));
    log::setLogLevel("sslmsg", 0);
    ASSERT_TRUE(connected);
    EXPECT_EQ(client->send("ping from tarvo\n").second, 0);
    EXPECT_TRUE(server->waitForOutput("ping from tarvo"));
    // s_server's -msg trace saw our hello, our trace saw its answer.
    EXPECT_NE(server->output().find("ClientHello"), std::string::npos);
    bool sawServerRecord = false;
    for (const auto& text : trace.texts()) {
        sawServerRecord = sawServerRecord || text.find("<<< 0x") != std::string::npos;
    }
    EXPECT_TRUE(sawServerRecord);
    ASSERT_TRUE(server->writeInput("pong from openssl\n"));
    // "pong from openssl" and its newline are 18 bytes; a larger count would wait for data that
    // never comes.
    auto reply = client->receiveAll(18);
    EXPECT_EQ(reply.bytes, "pong from openssl\n");
}

TEST_F(TlsPeerTest, WrapsAnOpenPlainSocket) {
    TARVO_REQUIRE_PEER("openssl");
    int port = 0;
    auto server = TlsPeers::opensslServer(pki().localhostCert(), pki().localhostKey(), {}, port);
    std::shared_ptr<AsyncSocket> raw;
    loop.runSync([&] { raw = plain->createSocket(inet::IPv4, inet::Stream, 0); });
    SyncSocket transport(loop, raw);
    ASSERT_TRUE(transport.connect(loopback(port)));
    std::shared_ptr<SecureSocket> wrapped;
    loop.runSync([&] {
        // The TCP connection is already open at this point, so only the handshake is left to do.
        // From here on the traffic goes through secure, and transport is no longer used for
        // reading or writing.
        wrapped = tls->wrap(raw);
        wrapped->setExpectedHost("127.0.0.1");
    });
    SyncSocket secure(loop, wrapped);
    ASSERT_TRUE(secure.handshake());
    EXPECT_EQ(secure.send("over the tunnel\n").second, 0);
    EXPECT_TRUE(server->waitForOutput("over the tunnel"));
}

TEST_F(TlsPeerTest, RefusesServersThatDoNotProveTheExpectedIdentity) {
    TARVO_REQUIRE_PEER("openssl");
    auto strangerTrust = std::make_shared<AsyncSslSocketFactory>(loop.reactor(), plain);
    strangerTrust->loadVerifyFile(pki().otherCaCert());
    struct Case {
        const char* what;
        std::string cert;
        std::string key;
        std::string host;
        bool strangerCa;
    };
    // The first row has the right name but a client that trusts another CA. The second and fourth
    // keep the trusted localhost certificate and expect a name or address it does not cover, and
    // the third turns that round with a certificate for another name.
    const Case cases[] = {
        {"wrong CA", pki().localhostCert(), pki().localhostKey(), "localhost", true},
        {"wrong host name", pki().localhostCert(), pki().localhostKey(), TestPki::kOtherName,
         false},
        {"certificate for another name", pki().otherNameCert(), pki().otherNameKey(), "localhost",
         false},
        {"wrong IP address", pki().localhostCert(), pki().localhostKey(), "127.0.0.2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int port = 0;
        auto server = TlsPeers::opensslServer(c.cert, c.key, {}, port);
        auto client = tlsClient(c.host, c.strangerCa ? strangerTrust : tls);
        // For a TLS socket connect() includes the handshake, so an open TCP connection alone does
        // not make it true.
        EXPECT_FALSE(client->connect(loopback(port)));
    }
}

TEST_F(TlsPeerTest, RefusesAServerThatSpeaksOnlyTls11) {
    TARVO_REQUIRE_PEER("openssl");
    int port = 0;
    // Recent OpenSSL releases do not offer TLS 1.1 at their default security level. Level 0 keeps
    // the server able to speak it, so that the refusal comes from the client's side.
    auto server = TlsPeers::opensslServer(pki().localhostCert(), pki().localhostKey(),
                                          {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, port);
    auto client = tlsClient();
    EXPECT_FALSE(client->connect(loopback(port)));
}

TEST_F(TlsPeerTest, SendsCloseNotifyBeforeLettingGoOfTheTransport) {
    TARVO_REQUIRE_PEER("openssl");
    int port = 0;
    auto server = TlsPeers::opensslServer(pki().localhostCert(), pki().localhostKey(), {}, port);
    auto client = tlsClient();
    ASSERT_TRUE(client->connect(loopback(port)));
    EXPECT_EQ(client->send("last words\n").second, 0);
    // Waiting for the text first makes sure the data got through, so that what the server prints
    // next is its reaction to the close.
    ASSERT_TRUE(server->waitForOutput("last words"));
    client->close();
    // s_server prints DONE for a close_notify and an error for a bare TCP close.
    EXPECT_TRUE(server->waitForOutput("DONE")) << server->output();
}

TEST_F(TlsPeerTest, ListenerServesOpensslClient) {
    TARVO_REQUIRE_PEER("openssl");
    int port = 0;
    auto acceptor = listen(port);
    acceptor->startAccept();
    auto peer = TlsPeers::opensslClient(port, pki().caCert(), {});
    auto accepted = acceptor->waitAccepted(std::chrono::seconds(10));
    ASSERT_NE(accepted, nullptr) << peer->output();
    SyncSocket server(loop, accepted);
    ASSERT_TRUE(peer->writeInput("hello listener\n"));
    EXPECT_EQ(server.receiveAll(15).bytes, "hello listener\n");
    EXPECT_EQ(server.send("hello s_client\n").second, 0);
    EXPECT_TRUE(peer->waitForOutput("hello s_client")) << peer->output();
    // s_client sends close_notify when its input ends; a bare close is an error.
    peer->closeInput();
    auto end = server.receive(100, false);
    ASSERT_TRUE(end.has_value());
    // A close_notify has to appear as endOfStream with error 0; the next test expects the opposite
    // pair for a connection that just breaks off.
    EXPECT_TRUE(end->endOfStream);
    EXPECT_EQ(end->error, 0);
}

TEST_F(TlsPeerTest, ABareTcpCloseIsNotAnEndOfStream) {
    TARVO_REQUIRE_PEER("openssl");
    int port = 0;
    auto acceptor = listen(port);
    acceptor->startAccept();
    auto peer = TlsPeers::opensslClient(port, pki().caCert(), {"-quiet"});
    auto accepted = acceptor->waitAccepted(std::chrono::seconds(10));
    ASSERT_NE(accepted, nullptr) << peer->output();
    SyncSocket server(loop, accepted);
    ASSERT_TRUE(peer->writeInput("partial"));
    EXPECT_EQ(server.receiveAll(7).bytes, "partial");
    // SIGKILL cannot be caught, so s_client has no chance to send close_notify and the kernel
    // closes its TCP connection.
    kill(peer->pid(), SIGKILL);
    auto end = server.receive(100, false, std::chrono::seconds(10));
    ASSERT_TRUE(end.has_value());
    // If this counted as an end of stream, a message cut off on the way could pass for a complete
    // one.
    EXPECT_FALSE(end->endOfStream);
    EXPECT_NE(end->error, 0);
}

TEST_F(TlsPeerTest, ListenerServesGnutlsClient) {
    TARVO_REQUIRE_PEER("gnutls-cli");
    int port = 0;
    auto acceptor = listen(port);
    acceptor->startAccept();
    auto peer = TlsPeers::gnutlsClient(port, pki().caCert());
    auto accepted = acceptor->waitAccepted(std::chrono::seconds(10));
    ASSERT_NE(accepted, nullptr) << peer->output();
    SyncSocket server(loop, accepted);
    // The listener's side speaks first here, the reverse of the s_client test.
    EXPECT_EQ(server.send("hello gnutls\n").second, 0);
    EXPECT_TRUE(peer->waitForOutput("hello gnutls")) << peer->output();
    ASSERT_TRUE(peer->writeInput("hello back\n"));
    EXPECT_EQ(server.receiveAll(11).bytes, "hello back\n");
}

TEST_F(TlsPeerTest, ListenerTakesATls11ClientOnlyWhenAllowed) {
    TARVO_REQUIRE_PEER("openssl");
    for (const bool allowTls11 : {false, true}) {
        SCOPED_TRACE(allowTls11 ? "allowed" : "refused");
        // Replaces the fixture's factory before listen(), which builds its listener from the tls
        // member. It loads no CA file, as it only serves in this test.
        tls = std::make_shared<AsyncSslSocketFactory>(loop.reactor(), plain, true, allowTls11);
        tls->loadCertificateChainFile(pki().localhostCert());
        tls->loadPrivateKeyFile(pki().localhostKey());
        // Whatever the library's security level would allow: only the switch decides.
        SSL_CTX_set_security_level(tls->serverContext(), 0);
        int port = 0;
        auto acceptor = listen(port);
        acceptor->startAccept();
        auto peer = TlsPeers::opensslClient(port, pki().caCert(),
                                            {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
        // Waiting for the client to exit means that its attempt is over, so the short wait below
        // cannot miss a late success.
        if (!allowTls11) {
            EXPECT_NE(peer->waitExit(std::chrono::seconds(10)), 0);
        }
        // The refused client has already gone, so 200 ms is enough to see that nothing was
        // accepted; the allowed one gets 10 seconds for its handshake.
        auto accepted = acceptor->waitAccepted(std::chrono::milliseconds(allowTls11 ? 10000 : 200));
        EXPECT_EQ(accepted != nullptr, allowTls11) << peer->output();
    }
}

TEST_F(TlsPeerTest, IdleClientsAndAFailingHandshakeDoNotStallTheListener) {
    struct Case {
        const char* what;
        Duration handshakeTimeout;
        bool closeIdleClients;
    };
    // Two ways for a place to become free. In the first case the clients stay connected and the
    // 300 ms timeout has to remove them. In the second the timeout of 60 seconds is far beyond the
    // 10 seconds given to the good client, so only the closing of the idle connections can help.
    for (const Case& c : {Case{"idle handshakes time out", Duration::milliseconds(300), false},
                          Case{"idle clients go away", Duration::seconds(60), true}}) {
        SCOPED_TRACE(c.what);
        int port = 0;
        auto acceptor = listen(port, c.handshakeTimeout);
        acceptor->startAccept();
        std::vector<std::unique_ptr<RawClient>> idle;
        // These clients connect and send nothing, so each leaves a handshake pending, up to the
        // listener's maximum.
        for (uint64_t i = 0; i < AsyncSslListener::kMaxPending; ++i) {
            idle.push_back(std::make_unique<RawClient>(port));
            ASSERT_TRUE(idle.back()->connected());
        }
        // A completed connect() does not mean that the listener has seen the connection, so the
        // test polls until all places are taken. The count is read on the loop, where the listener
        // changes it.
        ASSERT_TRUE(waitUntil([&] {
            uint64_t count = 0;
            loop.runSync([&] {
                count = static_cast<AsyncSslListener&>(*acceptor->listener()).pendingCount();
            });
            return count == AsyncSslListener::kMaxPending;
        }));
        // Comes after the places are full, so both the junk and the good client have to wait for
        // one. The junk then fails its handshake, which must not stop the listener from going on
        // to the good client.
        RawClient junk(port);
        junk.sendJunk();
        auto good = tlsClient();
        if (c.closeIdleClients) {
            idle.clear();
        }
        ASSERT_TRUE(good->connect(loopback(port), std::chrono::seconds(10)));
        auto accepted = acceptor->waitAccepted(std::chrono::seconds(10));
        ASSERT_NE(accepted, nullptr);
        SyncSocket server(loop, accepted);
        EXPECT_EQ(good->send("through").second, 0);
        EXPECT_EQ(server.receiveAll(7).bytes, "through");
    }
}

// A kept-alive connection that its owner lets go of only after the loop has ended,
// as a host does that stops the loop and then releases its context: the
// close_notify each end queues can never go out, and waiting for it must not keep
// the sockets, and through them the reactor, alive for ever.
TEST(TlsAfterTheLoopTest, ConnectionsReleasedAfterTheLoopEndedLeaveNoReactorBehind) {
    TARVO_REQUIRE_PEER("openssl");
    auto reactor = std::make_shared<AsioReactor>();
    // Observes the reactor without owning it, so it can tell at the end whether anyone else still
    // does.
    const std::weak_ptr<AsioReactor> watched = reactor;
    // Declared outside the block so that both ends outlive the listener, the factories and the
    // loop thread.
    std::shared_ptr<AsyncSocket> client;
    std::shared_ptr<AsyncSocket> server;
    {
        ReactorThread loop(reactor);
        auto plain = std::make_shared<AsioSocketFactory>(reactor);
        auto tls = std::make_shared<AsyncSslSocketFactory>(reactor, plain);
        tls->loadVerifyFile(pki().caCert());
        tls->loadCertificateChainFile(pki().localhostCert());
        tls->loadPrivateKeyFile(pki().localhostKey());
        const int port = testing::freePort(testing::Transport::Tcp);
        std::shared_ptr<AsyncListener> listener;
        loop.runSync([&] {
            listener = tls->createListener(inet::IPv4, inet::Stream, 0);
            listener->bind(loopback(port));
            listener->listen(8);
            client = tls->createSocket(inet::IPv4, inet::Stream, 0);
            dynamic_cast<SecureSocket&>(*client).setExpectedHost("localhost");
        });
        // The listener is moved in, so no reference to it stays behind in the test once the block
        // ends.
        SyncAcceptor acceptor(loop, std::move(listener));
        acceptor.startAccept();
        SyncSocket connection(loop, client);
        ASSERT_TRUE(connection.connect(loopback(port)));
        server = acceptor.waitAccepted(std::chrono::seconds(10));
        ASSERT_NE(server, nullptr);
    }
    {
        // The loop thread is gone, so the sockets are released on this thread, under the reactor's
        // lock. The inner block ends the lock before the last reference to the reactor is dropped,
        // as the lock refers to it.
        ScopedReactorLock lock(*reactor);
        client.reset();
        server.reset();
    }
    reactor.reset();
    // One shared_ptr left in a queued handler or a socket would be enough to keep the reactor
    // alive and fail this.
    EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace quorvel
