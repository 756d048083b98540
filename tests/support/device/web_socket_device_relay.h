#pragma once

#include <memory>
#include <string>

#include "foundation/net/socket_address.h"
#include "httpserver/server/http_upgrade_handler.h"
#include "tests/support/device/relay_end.h"

namespace quorvel {
class AsyncSocketFactory;
}  // namespace quorvel

namespace quorvel::testing::device {

// One accepted WebSocket upgrade: the WebSocket's bytes (binary messages, read as
// one stream) go to a connection of its own to the device's port, and the
// device's bytes come back as binary messages. Either side ending ends the other;
// a side that cannot take bytes fast enough holds the other's reading. Reactor
// thread only.
class WebSocketDeviceRelay : public HttpUpgradeHandler::UpgradeAcceptor {
public:
    WebSocketDeviceRelay(std::shared_ptr<AsyncSocketFactory> sockets, SocketAddress device);
    ~WebSocketDeviceRelay() override;

    void accept(std::shared_ptr<WebSocket> webSocket) override;
    bool isComplete() const override { return client_ != nullptr; }
    std::string protocol() const override { return std::string(); }
    void cancel() override { close(); }

    void close();
    // Accepted and since ended.
    bool finished() const { return client_ && !client_->open(); }

private:
    std::shared_ptr<AsyncSocketFactory> sockets_;
    SocketAddress device_;
    std::unique_ptr<RelayEnd> client_;
    std::unique_ptr<RelayEnd> toDevice_;
};

}  // namespace quorvel::testing::device
