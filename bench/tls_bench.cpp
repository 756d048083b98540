// TLS throughput and handshake rate over loopback: our TLS client and listener
// against openssl s_server | s_client moving the same bytes with the same cipher,
// and our client's handshakes against openssl s_time, each measured in the same run.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include <openssl/ssl.h>

#include "bench/bench_ratio.h"
#include "foundation/net/asio_socket_factory.h"
#include "foundation/tls/async_ssl_socket_factory.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/peer_process.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/run_process.h"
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

constexpr int64_t kBulkBytes = 128 << 20;
constexpr const char* kSuite = "TLS_AES_128_GCM_SHA256";
constexpr size_t kChunk = 256 * 1024;

SocketAddress loopback(int port) {
    return SocketAddress(inet::IPv4, inet::Loopback, port);
}

// Sends `total` bytes from one reused buffer, one send after the other, on the
// socket's reactor thread.
class Source {
public:
    Source(std::shared_ptr<AsyncSocket> socket, int64_t total)
        : socket_(std::move(socket)), buffer_(kChunk, 'x'), left_(total) {}
    void start() { next(); }
    std::atomic<bool> done{false};

private:
    void next() {
        if (left_ <= 0) {
            done = true;
            return;
        }
        const ConstBuffer region{buffer_.data(),
                                 static_cast<size_t>(std::min<int64_t>(left_, kChunk))};
        socket_->send(&region, 1, makeDelegate<&Source::onSent>(this));
    }
    void onSent(size_t bytes, int error) {
        left_ -= static_cast<int64_t>(bytes);
        if (error != 0) {
            left_ = 0;
        }
        next();
    }
    std::shared_ptr<AsyncSocket> socket_;
    std::string buffer_;
    int64_t left_;
};

// Receives until `total` bytes have arrived (or the stream ends).
class Drain {
public:
    Drain(std::shared_ptr<AsyncSocket> socket, int64_t total)
        : socket_(std::move(socket)), buffer_(kChunk), left_(total) {}
    void start() { next(); }
    std::atomic<bool> done{false};

private:
    void next() {
        if (left_ <= 0) {
            done = true;
            return;
        }
        const MutableBuffer region{buffer_.data(), buffer_.size()};
        socket_->receive(&region, 1, false, makeDelegate<&Drain::onReceived>(this));
    }
    void onReceived(size_t bytes, int error, bool endOfStream) {
        left_ -= static_cast<int64_t>(bytes);
        if (error != 0 || endOfStream) {
            left_ = 0;
        }
        next();
    }
    std::shared_ptr<AsyncSocket> socket_;
    std::vector<char> buffer_;
    int64_t left_;
};

const TestPki& pki() {
    return TestPki::shared();
}

void waitFlag(const std::atomic<bool>& flag) {
    testing::waitUntil([&] { return flag.load(); }, std::chrono::seconds(120));
}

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
    serverLoop.runSync([&] {
        listener = serverTls->createListener(inet::IPv4, inet::Stream, 0);
        listener->bind(loopback(port));
        listener->listen(16);
    });
    SyncAcceptor acceptor(serverLoop, listener);

    testing::TempDir dir;
    const std::string payload = dir.file("payload");
    {
        std::ofstream out(payload, std::ios::binary);
        const std::string block(1 << 20, 'x');
        for (int64_t i = 0; i < kBulkBytes / (1 << 20); ++i) {
            out << block;
        }
    }

    bench::compareRates(
        state, kBulkBytes,
        [&] {
            acceptor.startAccept();
            std::shared_ptr<AsyncSocket> client;
            clientLoop.runSync([&] {
                client = clientTls->createSocket(inet::IPv4, inet::Stream, 0);
                dynamic_cast<SecureSocket&>(*client).setExpectedHost("localhost");
            });
            SyncSocket connection(clientLoop, client);
            if (!connection.connect(loopback(port))) {
                state.SkipWithError("connect failed");
                return;
            }
            auto accepted = acceptor.waitAccepted(std::chrono::seconds(10));
            Source source(client, kBulkBytes);
            Drain drain(accepted, kBulkBytes);
            serverLoop.runSync([&] { drain.start(); });
            clientLoop.runSync([&] { source.start(); });
            waitFlag(drain.done);
            serverLoop.runSync([&] { accepted.reset(); });
        },
        [&] {
            const int referencePort = testing::freePort(testing::Transport::Tcp);
            ChildProcess server(
                {"sh", "-c",
                 "exec openssl s_server -quiet -naccept 1 -ciphersuites " + std::string(kSuite) +
                     " -accept 127.0.0.1:" + std::to_string(referencePort) + " -cert " +
                     pki().localhostCert() + " -key " + pki().localhostKey() + " > /dev/null"});
            testing::waitForPort(testing::Transport::Tcp, referencePort);
            ChildProcess client({"sh", "-c",
                                 "exec openssl s_client -ciphersuites " + std::string(kSuite) +
                                     " -connect 127.0.0.1:" + std::to_string(referencePort) +
                                     " < " + payload + " > /dev/null 2>&1"});
            server.waitExit(std::chrono::seconds(120));
        });
    serverLoop.runSync([&] { listener.reset(); });
}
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
        referenceSeconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::smatch match;
        if (std::regex_search(output, match,
                              std::regex("([0-9]+) connections in [0-9.]+ real seconds"))) {
            referenceCount += std::stoll(match[1]);
        }
    }
    bench::reportRates(state, static_cast<double>(oursCount) / oursSeconds,
                       static_cast<double>(referenceCount) / referenceSeconds);
}
BENCHMARK(BM_TlsHandshakes)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
