#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "tests/support/device/web_log.h"
#include "tests/support/reactor_thread.h"

namespace quorvel {
class AsyncSocketFactory;
class HttpServer;
}  // namespace quorvel

namespace quorvel::testing::device {

class DeviceSimulator;
class DeviceWebFront;

// The device's web server, in front of a DeviceSimulator, on a free loopback port
// and its own reactor thread. A GET on "/ws/ryxserver" (or "/ws/" and a service
// name) that asks for a WebSocket is upgraded, and the WebSocket's bytes are
// relayed to and from a connection of its own to the device's port. Long-poll
// sessions live on "/streaming?sessid=" and 32 lowercase hexadecimal digits: one
// kept-open GET downstream, POSTs upstream, "&close=N" to close a channel (see
// LongPollSession). Each Ryx connection that reaches it over the web is thus
// served by the simulator exactly as a TCP client, and shows in its log and
// connection list. What happened on the web side is in log().
class DeviceWebServer {
public:
    struct Options {
        // Upgrades answered 404, so that clients fall back to long-poll.
        bool refuseUpgrades = false;
        // With both, the server speaks https only.
        std::string tlsCertificate;
        std::string tlsKey;
    };

    // Throws when it cannot listen or load the certificate.
    explicit DeviceWebServer(const DeviceSimulator& device);
    DeviceWebServer(const DeviceSimulator& device, Options options);
    // Closes every session and relay; the device must still exist.
    ~DeviceWebServer();
    DeviceWebServer(const DeviceWebServer&) = delete;
    DeviceWebServer& operator=(const DeviceWebServer&) = delete;

    int port() const { return port_; }
    // "127.0.0.1:port" for http, "localhost:port" (the test certificate's name)
    // for https.
    std::string authority() const;
    bool secure() const { return secure_; }
    void refuseUpgrades(bool refuse);
    const WebLog& log() const { return log_; }

private:
    ReactorThread loop_;
    WebLog log_;
    int port_;
    bool secure_;
    // Kept: a TLS listener uses its factory's server context.
    std::shared_ptr<AsyncSocketFactory> listening_;
    std::shared_ptr<DeviceWebFront> front_;
    std::unique_ptr<HttpServer> server_;
};

}  // namespace quorvel::testing::device
