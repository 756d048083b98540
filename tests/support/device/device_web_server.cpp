/*
 * Runs an HTTP or HTTPS server on its own reactor thread and hands its requests and upgrades to
 * one DeviceWebFront. Everything bound to the reactor is built and torn down inside runSync() on
 * that thread, while the caller waits. Only refuseUpgrades() reaches the front directly from the
 * caller's thread, which works because the flag behind it is atomic.
 */
#include "tests/support/device/device_web_server.h"

#include "foundation/base/pseudo_random_source.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/net/asio_socket_factory.h"
#include "foundation/tls/async_ssl_socket_factory.h"
#include "httpserver/server/http_server.h"
#include "tests/support/device/device_simulator.h"
#include "tests/support/device/device_web_front.h"
#include "tests/support/loopback_ports.h"

namespace quorvel::testing::device {

namespace {

// Large enough that a picture goes out in a few partitions.
constexpr uint64_t kPartitionBytes = 16 * 1024;

}  // namespace

DeviceWebServer::DeviceWebServer(const DeviceSimulator& device)
    : DeviceWebServer(device, Options{}) {}

// The certificate path alone decides between http and https; the key path is read only when a
// certificate is given.
DeviceWebServer::DeviceWebServer(const DeviceSimulator& device, Options options)
    : port_(freePort(Transport::Tcp)), secure_(!options.tlsCertificate.empty()) {
    loop_.runSync([&] {
        const auto reactor = loop_.reactor();
        // The plain factory always makes the connections to the device; with TLS only the
        // listening side is wrapped.
        const auto plain = std::make_shared<AsioSocketFactory>(reactor);
        listening_ = plain;
        if (secure_) {
            const auto tls = std::make_shared<AsyncSslSocketFactory>(reactor, plain);
            tls->loadCertificateChainFile(options.tlsCertificate);
            tls->loadPrivateKeyFile(options.tlsKey);
            listening_ = tls;
        }
        const auto allocator = std::make_shared<BufferPool>(kPartitionBytes);
        front_ = std::make_shared<DeviceWebFront>(
            reactor, plain, allocator, SocketAddress(inet::IPv4, device.host(), device.port()),
            log_);
        front_->refuseUpgrades(options.refuseUpgrades);
        server_ = std::make_unique<HttpServer>(
            reactor, allocator, listening_, std::make_shared<PseudoRandomSource>(),
            SocketAddress(inet::IPv4, "127.0.0.1", port_), secure_ ? "https" : "http");
        // Both handlers are set in the same turn that creates the server, before the reactor
        // thread can go on to any request.
        server_->setRequestHandler(front_);
        server_->setUpgradeHandler(front_);
    });
}

DeviceWebServer::~DeviceWebServer() {
    loop_.runSync([&] {
        // The server goes first, so that no new request reaches the front while its relays and
        // sessions are being closed.
        server_.reset();
        front_->closeAll();
    });
    // A separate turn, so that work which closing has put on the reactor can run while the front
    // and the listening factory still exist.
    loop_.runSync([&] {
        front_.reset();
        listening_.reset();
    });
}

std::string DeviceWebServer::authority() const {
    return (secure_ ? "localhost:" : "127.0.0.1:") + std::to_string(port_);
}

void DeviceWebServer::refuseUpgrades(bool refuse) {
    front_->refuseUpgrades(refuse);
}

}  // namespace quorvel::testing::device
