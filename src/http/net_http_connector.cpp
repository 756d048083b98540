/*
 * Opens a TCP connection for an HTTP client, either straight to the destination or to a configured
 * proxy. An attempt runs from connect through name resolution, the choice of one address and the
 * socket's connect, and its outcome goes through completeConnect, which hands over the socket or
 * an error code. The members describe a single attempt, so a connector must not be given a second
 * one while the first is running. The factory stores the proxy and address family settings and
 * copies them into each connector it creates.
 */
#include "http/net_http_connector.h"

#include <sstream>
#include <stdexcept>

#include "foundation/async_socket.h"
#include "foundation/async_socket_factory.h"
#include "foundation/logger.h"
#include "foundation/name_resolver.h"
#include "http/http_constants.h"
#include "http/net_error.h"
#include "http/section_of.h"
#include "http/uri.h"
#include "platform/net/socket_numbers.h"

namespace quorvel {

namespace {

const Logger kLog("httpconnector");

std::string addressText(const SocketAddress& address) {
    std::ostringstream out;
    out << address;
    return out.str();
}

}  // namespace

NetHttpConnector::NetHttpConnector(std::shared_ptr<AsyncSocketFactory> socketFactory,
                                   std::shared_ptr<NameResolver> resolver)
    : socketFactory_(std::move(socketFactory)), resolver_(std::move(resolver)) {}

// An empty host switches the proxy off, because an empty proxyAuthority_ is what the other methods
// test for. Host "p" with port 3128 is stored as "p:3128".
void NetHttpConnector::setProxy(const std::string& host, int port) {
    proxyAuthority_ = host.empty() ? std::string() : host + ":" + std::to_string(port);
}

void NetHttpConnector::setProxyAuthenticator(std::shared_ptr<WebClientAuthenticator> authenticator) {
    proxyAuthenticator_ = std::move(authenticator);
}

// The authenticator is handed out only while a proxy is set, so one left over after the proxy was
// switched off has no effect.
std::shared_ptr<WebClientAuthenticator> NetHttpConnector::proxyAuthenticator() {
    return proxyAuthority_.empty() ? nullptr : proxyAuthenticator_;
}

std::string NetHttpConnector::proxyUrl() {
    if (proxyAuthority_.empty()) {
        return {};
    }
    return makeUrl(sectionOf(kSchemeHttp), sectionOf(proxyAuthority_), StringSection());
}

void NetHttpConnector::connect(const AsyncHandle& handle, const std::string& scheme,
                               const std::string& destination, const ConnectHandler& handler) {
    // Refused by an exception, not through the handler, and before any member changes.
    if (scheme == kSchemeHttps) {
        throw std::runtime_error("HTTPS not supported");
    }
    scheme_ = scheme;
    destination_ = destination;
    std::string service = scheme;
    if (!proxyAuthority_.empty() && destination != "localhost") {
        viaProxy_ = true;
        target_ = proxyAuthority_;
        // The service passed to the resolver must match the name being looked up. With a proxy
        // that name is the proxy's, so the caller's scheme no longer applies.
        service = kSchemeHttp;
    } else {
        viaProxy_ = false;
        target_ = destination;
    }
    handler_ = handler;
    // Two handles are in play: the lookup runs under the connector's own handle_, while the
    // caller's stub is kept for completeConnect to check before it calls back.
    callerStub_ = handle.getStub();
    resolver_->resolve(handle_, sectionOf(target_), sectionOf(service),
                       [this](const std::vector<SocketAddress>& addresses) { onResolved(addresses); });
}

void NetHttpConnector::onResolved(const std::vector<SocketAddress>& addresses) {
    if (addresses.empty()) {
        logf(kLog, log::Notice, "Failed to resolve host %s", target_);
        completeConnect(neterror::BadHostName);
        return;
    }
    // The first address is the fallback, and the first one of the preferred family replaces it. A
    // list of IPv4, IPv6, IPv6 with IPv6 preferred yields the second entry. The remaining
    // addresses are not tried if this one fails to connect.
    address_ = addresses.front();
    for (const auto& address : addresses) {
        if (address.addressType() == preferredFamily_) {
            address_ = address;
            break;
        }
    }
    logf(kLog, log::Debug, "Host %s resolved to %s, connecting", target_, addressText(address_));
    openTcp();
}

void NetHttpConnector::openTcp() {
    try {
        socket_ = socketFactory_->createSocket(address_.addressType(), inet::Stream, 6);
        // Set before connecting, because TCP agrees on window scaling during the handshake and a
        // larger buffer set later may not be fully used.
        const int32_t receiveBuffer = kReceiveBufferBytes;
        socket_->setSockOpt(sockopt::kLevelSocket, sockopt::kReceiveBuffer, &receiveBuffer,
                            sizeof receiveBuffer);
        // Turns off Nagle's algorithm, so a small write is not held back until earlier data has
        // been acknowledged.
        const int32_t noDelay = 1;
        socket_->setSockOpt(sockopt::kLevelTcp, sockopt::kTcpNoDelay, &noDelay, sizeof noDelay);
        socket_->connect(address_, makeDelegate<&NetHttpConnector::onTcpConnected>(this));
    } catch (const std::exception& error) {
        logf(kLog, log::Info, "Cannot open a socket to %s: %s", target_, error.what());
        completeConnect(neterror::ConnectFailed);
    }
}

void NetHttpConnector::onTcpConnected(bool ok) {
    if (!ok) {
        logf(kLog, log::Info, "Connection to %s failed", target_);
        completeConnect(neterror::ConnectFailed);
        return;
    }
    logf(kLog, log::Debug, "Connected to %s", target_);
    completeConnect(neterror::NoError);
}

void NetHttpConnector::completeConnect(unsigned code) {
    // Handler and socket leave the members before the call, so the handler may start a new attempt
    // on this connector without having its state overwritten on return. It also means that each
    // handler runs at most once.
    const ConnectHandler handler = std::exchange(handler_, {});
    std::shared_ptr<AsyncSocket> socket = std::exchange(socket_, nullptr);
    // On failure the socket is released here and the handler receives a null pointer with the
    // code.
    if (code != neterror::NoError) {
        socket.reset();
    }
    if (handler && callerStub_.canCall()) {
        handler(code, socket);
    }
}

NetHttpConnectorFactory::NetHttpConnectorFactory(std::shared_ptr<AsyncSocketFactory> socketFactory,
                                                 std::shared_ptr<NameResolver> resolver)
    : socketFactory_(std::move(socketFactory)), resolver_(std::move(resolver)) {}

void NetHttpConnectorFactory::setProxy(const std::string& host, int port,
                                       std::shared_ptr<WebClientAuthenticator> authenticator) {
    proxyHost_ = host;
    proxyPort_ = port;
    proxyAuthenticator_ = std::move(authenticator);
}

// Settings are copied at creation, so a later setProxy on the factory leaves existing connectors
// as they are. The authenticator object itself is shared between them.
std::shared_ptr<HttpConnector> NetHttpConnectorFactory::create() {
    auto connector = std::make_shared<NetHttpConnector>(socketFactory_, resolver_);
    connector->setPreferredFamily(preferredFamily_);
    if (!proxyHost_.empty()) {
        connector->setProxy(proxyHost_, proxyPort_);
        connector->setProxyAuthenticator(proxyAuthenticator_);
    }
    return connector;
}

}  // namespace quorvel
