// TLS throughput and handshake rate over loopback: our TLS client and listener
// against a bare OpenSSL loop (two threads, blocking sockets, the same cipher)
// moving the same bytes, and our client's handshakes against openssl s_time, each
// measured in the same run.
#include <chrono>
#include <memory>
#include <regex>
#include <thread>

#include <openssl/ssl.h>

#include "bench/bench_ratio.h"
#include "bench/loopback_pumps.h"
#include "foundation/net/asio_socket_factory.h"
#include "foundation/tls/async_ssl_socket_factory.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/peer_process.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/run_process.h"
#include "tests/support/sync_socket.h"
#include "tests/support/test_pki.h"
#include "tests/support/tls_peers.h"

namespace quorvel {
namespace {

using bench::loopback;
using testing::ReactorThread;
using testing::SyncAcceptor;
using testing::SyncSocket;
using testing::TestPki;

// The shift is done in int before it widens: 128 << 20 is 134217728, which fits, while 2048 << 20
// would not.
constexpr int64_t kBulkBytes = 128 << 20;
// A TLS 1.3 suite name, so it goes through SSL_CTX_set_ciphersuites. The bulk benchmark sets it on
// all four contexts, ours and the bare ones, because a rate under another cipher would not be
// comparable.
constexpr const char* kSuite = "TLS_AES_128_GCM_SHA256";
constexpr size_t kChunk = 256 * 1024;
// The bare loop writes full records and reads into a buffer of a few of them.
constexpr size_t kBareRecord = 16 * 1024;
constexpr size_t kBareRead = 64 * 1024;

const TestPki& pki() {
    return TestPki::shared();
}

struct ContextDeleter {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, ContextDeleter>;
// SSL_free also frees the BIO that SSL_set_fd made, but that BIO does not own the descriptor, so
// whoever opened the socket still has to close it.
struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

ContextPtr bareContext(bool server) {
    ContextPtr context(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    bench::check(context != nullptr, "SSL_CTX_new");
    // SSL_CTX_set_ciphersuites governs TLS 1.3 only. If an older version could be negotiated,
    // kSuite would have no say in the cipher.
    SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(context.get(), kSuite);
    if (server) {
        // The certificate goes in before the key: OpenSSL checks a key against the certificate
        // already loaded, so a mismatched pair fails here and not in a handshake.
        bench::check(
            SSL_CTX_use_certificate_chain_file(context.get(), pki().localhostCert().c_str()) == 1,
            "certificate");
        bench::check(SSL_CTX_use_PrivateKey_file(context.get(), pki().localhostKey().c_str(),
                                                 SSL_FILETYPE_PEM) == 1,
                     "private key");
    }
    return context;
}

// The reference: what OpenSSL alone does over one loopback connection. A server
// thread SSL_writes full records; the client thread SSL_reads them.
void bareTlsTransfer(SSL_CTX* serverContext, SSL_CTX* clientContext, int64_t total) {
    // Each thread closes its own end. The contexts are borrowed, and the join below keeps the
    // server thread from outliving them.
    const auto [clientFd, serverFd] = bench::plainTcpPair();
    // The descriptor is captured by an initializer because a structured binding cannot portably be
    // captured by its name.
    std::thread server([context = serverContext, fd = serverFd, total] {
        SslPtr ssl(SSL_new(context));
        SSL_set_fd(ssl.get(), fd);
        if (SSL_accept(ssl.get()) == 1) {
            const std::vector<char> record(kBareRecord, 'x');
            // The last write is cut to what is left: a total of 20000 goes out as 16384 and then
            // 3616 bytes, and kBulkBytes as 8192 full records.
            for (int64_t left = total; left > 0;) {
                const int n = SSL_write(
                    ssl.get(), record.data(),
                    static_cast<int>(std::min<int64_t>(left, static_cast<int64_t>(record.size()))));
                if (n <= 0) {
                    break;
                }
                left -= n;
            }
            SSL_shutdown(ssl.get());
        }
        ::close(fd);
    });
    SslPtr ssl(SSL_new(clientContext));
    SSL_set_fd(ssl.get(), clientFd);
    if (SSL_connect(ssl.get()) == 1) {
        std::vector<char> buffer(kBareRead);
        for (int64_t left = total; left > 0;) {
            // One call returns data from at most one record, so with 16 KiB records left falls by
            // no more than 16384 a pass, however large the buffer is.
            const int n = SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
            // The socket blocks, so zero or less means an error or a closed connection, not a call
            // to repeat later.
            if (n <= 0) {
                break;
            }
            left -= n;
        }
    }
    // The SSL object goes first because it still refers to the descriptor, whose number can be
    // reused once it is closed.
    ssl.reset();
    ::close(clientFd);
    server.join();
}

// Each end gets its own reactor thread, to match the two threads of the reference. Factories,
// contexts and the listener are set up once, outside the compared callables; each round opens a
// new connection, so both rates include one handshake.
void BM_TlsBulkTransfer(benchmark::State& state) {
    ReactorThread clientLoop;
    ReactorThread serverLoop;
    auto clientTls = std::make_shared<AsyncSslSocketFactory>(
        clientLoop.reactor(), std::make_shared<AsioSocketFactory>(clientLoop.reactor()));
    clientTls->loadVerifyFile(pki().caCert());
    SSL_CTX_set_ciphersuites(clientTls->clientContext(), kSuite);
    auto serverTls = std::make_shared<AsyncSslSocketFactory>(
        serverLoop.reactor(), std::make_shared<AsioSocketFactory>(serverLoop.reactor()));
    serverTls->loadCertificateChainFile(pki().localhostCert());
    serverTls->loadPrivateKeyFile(pki().localhostKey());
    SSL_CTX_set_ciphersuites(serverTls->serverContext(), kSuite);

    const int port = testing::freePort(testing::Transport::Tcp);
    std::shared_ptr<AsyncListener> listener;
    // The listener is made on its reactor's thread, and the acceptor built next relies on this
    // call having finished.
    serverLoop.runSync([&] {
        listener = serverTls->createListener(inet::IPv4, inet::Stream, 0);
        listener->bind(loopback(port));
        listener->listen(16);
    });
    SyncAcceptor acceptor(serverLoop, listener);

    const ContextPtr bareServer = bareContext(true);
    const ContextPtr bareClient = bareContext(false);

    // kBulkBytes is the work credited to a round, so both callables have to move exactly that many
    // bytes.
    bench::compareRates(
        state, kBulkBytes,
        [&] {
            // The accept is requested before the client connects, so that waitAccepted below has
            // one to wait for.
            acceptor.startAccept();
            std::shared_ptr<AsyncSocket> client;
            clientLoop.runSync([&] {
                client = clientTls->createSocket(inet::IPv4, inet::Stream, 0);
                // The address is numeric, so the name to check the certificate against is given
                // separately, and before connecting. The cast throws std::bad_cast if the factory
                // returned some other kind of socket.
                dynamic_cast<SecureSocket&>(*client).setExpectedHost("localhost");
            });
            SyncSocket connection(clientLoop, client);
            if (!connection.connect(loopback(port))) {
                state.SkipWithError("connect failed");
                // This leaves only the callable, not the benchmark function.
                return;
            }
            auto accepted = acceptor.waitAccepted(std::chrono::seconds(10));
            // The accepted side sends and the client drains, as in the reference.
            bench::SendPump source(accepted, kChunk);
            bench::DrainPump drain(client, kChunk);
            // The drain starts first so that a reader is in place when bytes arrive, and each pump
            // starts on the thread of its own socket. Both waits have to end before the pumps,
            // which are locals, go out of scope.
            clientLoop.runSync([&] { drain.start(kBulkBytes); });
            serverLoop.runSync([&] { source.start(kBulkBytes); });
            drain.done.wait();
            source.done.wait();
            serverLoop.runSync([&] { accepted.reset(); });
        },
        [&] { bareTlsTransfer(bareServer.get(), bareClient.get(), kBulkBytes); });
    serverLoop.runSync([&] { listener.reset(); });
}
// The work happens on other threads, so the CPU time of the calling thread would say little; wall
// time is used.
BENCHMARK(BM_TlsBulkTransfer)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Handshakes per second against one openssl s_server: ours (a fresh TLS client
// socket per connection) against openssl s_time's new-session loop.
void BM_TlsHandshakes(benchmark::State& state) {
    int port = 0;
    auto server =
        testing::TlsPeers::opensslServer(pki().localhostCert(), pki().localhostKey(), {}, port);
    ReactorThread loop;
    auto tls = std::make_shared<AsyncSslSocketFactory>(
        loop.reactor(), std::make_shared<AsioSocketFactory>(loop.reactor()));
    tls->loadVerifyFile(pki().caCert());
    constexpr int kHandshakes = 200;
    double oursSeconds = 0;
    double referenceSeconds = 0;
    int64_t oursCount = 0;
    int64_t referenceCount = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kHandshakes; ++i) {
            std::shared_ptr<AsyncSocket> socket;
            loop.runSync([&] {
                socket = tls->createSocket(inet::IPv4, inet::Stream, 0);
                dynamic_cast<SecureSocket&>(*socket).setExpectedHost("localhost");
            });
            SyncSocket connection(loop, socket);
            // A failed connection adds nothing to the count, but its time stays in oursSeconds, so
            // failures lower the rate.
            oursCount += connection.connect(loopback(port)) ? 1 : 0;
        }
        oursSeconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        start = std::chrono::steady_clock::now();
        const std::string output =
            testing::runProcess({testing::findProgram("openssl"), "s_time", "-connect",
                                 "127.0.0.1:" + std::to_string(port), "-new", "-time", "2"},
                                std::chrono::seconds(30))
                .output;
        // The time spans the whole process, startup and exit included: 1500 connections in 2.05
        // measured seconds count as about 732 a second.
        referenceSeconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::smatch match;
        // s_time also prints a line based on CPU time; asking for "real seconds" picks the
        // wall-clock one. The match points into output, which therefore has to be a named string.
        if (std::regex_search(output, match,
                              std::regex("([0-9]+) connections in [0-9.]+ real seconds"))) {
            referenceCount += std::stoll(match[1]);
        }
    }
    // Counts and seconds are summed over the iterations before dividing, so a longer iteration
    // weighs more than a short one.
    bench::reportRates(state, static_cast<double>(oursCount) / oursSeconds,
                       static_cast<double>(referenceCount) / referenceSeconds);
}
BENCHMARK(BM_TlsHandshakes)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
