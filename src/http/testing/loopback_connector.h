/*
 * Opens direct TCP connections for code that asks for an HttpConnector. A connect call keeps the
 * caller's stub and handler, starts the socket's own connect, and onConnected later turns the
 * outcome into a net error for that handler. The factory passes one shared counter to the
 * connectors it creates, so the total outlives any single connector. A connector has room for one
 * pending connect, because socket, handler and stub are single fields.
 */
#pragma once

#include <memory>
#include <string>

#include "foundation/asio_socket_factory.h"
#include "foundation/async_socket.h"
#include "foundation/socket_address.h"
#include "http/http_connector.h"
#include "http/net_error.h"

namespace quorvel::testing {

// Connects "127.0.0.1:port" destinations over plain TCP, for tests of the layers
// above the connector. Counts the connections it opened.
class LoopbackConnector : public HttpConnector {
public:
    LoopbackConnector(std::shared_ptr<AsioSocketFactory> factory, std::shared_ptr<int> opened)
        : factory_(std::move(factory)), opened_(std::move(opened)) {}

    void connect(const AsyncHandle& handle, const std::string&, const std::string& destination,
                 const ConnectHandler& handler) override {
        stub_ = handle.getStub();
        handler_ = handler;
        const auto colon = destination.rfind(':');
        const SocketAddress address(inet::IPv4, destination.substr(0, colon),
                                    std::stoi(destination.substr(colon + 1)));
        socket_ = factory_->createSocket(inet::IPv4, inet::Stream, 6);
        // Counted when the attempt starts, so a connect that fails later is in the total too.
        ++*opened_;
        socket_->connect(address, makeDelegate<&LoopbackConnector::onConnected>(this));
    }
    bool isViaProxy() override { return false; }
    std::shared_ptr<WebClientAuthenticator> proxyAuthenticator() override { return nullptr; }
    std::string proxyUrl() override { return {}; }

private:
    void onConnected(bool ok) {
        // Takes the socket out of the field first, so the connector holds no reference while the
        // handler runs. After a failure the handler gets null and this local reference ends with
        // the function.
        auto socket = std::exchange(socket_, nullptr);
        if (stub_.canCall()) {
            handler_(ok ? neterror::NoError : neterror::ConnectFailed, ok ? socket : nullptr);
        }
    }

    std::shared_ptr<AsioSocketFactory> factory_;
    std::shared_ptr<int> opened_;
    std::shared_ptr<AsyncSocket> socket_;
    ConnectHandler handler_;
    AsyncStub stub_;
};

class LoopbackConnectorFactory : public HttpConnectorFactory {
public:
    explicit LoopbackConnectorFactory(std::shared_ptr<AsioSocketFactory> factory)
        : factory_(std::move(factory)) {}
    std::shared_ptr<HttpConnector> create() override {
        return std::make_shared<LoopbackConnector>(factory_, opened_);
    }
    // Read on the reactor thread.
    int opened() const { return *opened_; }

private:
    std::shared_ptr<AsioSocketFactory> factory_;
    std::shared_ptr<int> opened_ = std::make_shared<int>(0);
};

}  // namespace quorvel::testing
