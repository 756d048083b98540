/*
 * Joins an upgraded WebSocket to a socket of its own towards the device, using one RelayEnd for
 * each side. What one end receives is copied and sent on the other, and the end of one closes the
 * other. Flow control crosses over as well: a backlog on the sending end pauses the receiving end
 * until the sender has drained.
 */
#include "tests/support/device/web_socket_device_relay.h"

#include <utility>

#include "foundation/net/async_socket_factory.h"
#include "http/websocket/web_socket_adapter.h"

namespace quorvel::testing::device {

WebSocketDeviceRelay::WebSocketDeviceRelay(std::shared_ptr<AsyncSocketFactory> sockets,
                                           SocketAddress device)
    : sockets_(std::move(sockets)), device_(std::move(device)) {}

WebSocketDeviceRelay::~WebSocketDeviceRelay() {
    close();
}

void WebSocketDeviceRelay::accept(std::shared_ptr<WebSocket> webSocket) {
    RelayEnd::Callbacks fromClient;
    // These callbacks capture a bare this and use both ends without a null check, so both must
    // exist before either is started.
    fromClient.received = [this](const uint8_t* data, size_t size) {
        toDevice_->send(Bytes(data, data + size));
        if (toDevice_->backlogged()) {
            client_->pause();
        }
    };
    // Pairs with the pause in fromDevice.received: once the client's backlog has drained, reading
    // from the device resumes.
    fromClient.drained = [this] { toDevice_->resume(); };
    fromClient.ended = [this] { toDevice_->close(); };
    RelayEnd::Callbacks fromDevice;
    fromDevice.received = [this](const uint8_t* data, size_t size) {
        client_->send(Bytes(data, data + size));
        if (client_->backlogged()) {
            toDevice_->pause();
        }
    };
    fromDevice.drained = [this] { client_->resume(); };
    fromDevice.ended = [this] { client_->close(); };
    client_ = std::make_unique<RelayEnd>(std::make_shared<WebSocketAdapter>(std::move(webSocket)),
                                         std::move(fromClient));
    toDevice_ = std::make_unique<RelayEnd>(sockets_->createSocket(inet::IPv4, inet::Stream, 0),
                                           std::move(fromDevice));
    toDevice_->connectAndStart(device_);
    client_->start();
}

void WebSocketDeviceRelay::close() {
    // The ends are still null when cancel or the destructor runs before accept.
    if (client_) {
        client_->close();
    }
    if (toDevice_) {
        toDevice_->close();
    }
}

}  // namespace quorvel::testing::device
