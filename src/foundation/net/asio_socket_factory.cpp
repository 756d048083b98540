/*
 * Checks a requested family, type and protocol and builds the matching TCP or UDP socket or TCP
 * listener on the shared reactor. The family is checked first, and a refusal throws before any
 * socket is opened. An unknown family or a mismatched protocol gives std::invalid_argument, an
 * unsupported type a plain std::logic_error.
 */
#include "foundation/net/asio_socket_factory.h"

#include <stdexcept>

#include "foundation/log/logger.h"
#include "foundation/net/asio_datagram_socket.h"
#include "foundation/net/asio_listener.h"
#include "foundation/net/asio_stream_socket.h"

namespace quorvel {
namespace {

const Logger logger("asiosocketfactory");

constexpr int kDefaultProtocol = 0;
constexpr int kTcp = 6;
constexpr int kUdp = 17;

void checkFamily(inet::AddressType family) {
    if (family != inet::IPv4 && family != inet::IPv6) {
        throw std::invalid_argument("Unsupported protocol family");
    }
}

}  // namespace

AsioSocketFactory::AsioSocketFactory(std::shared_ptr<AsioReactor> reactor)
    : reactor_(std::move(reactor)) {}

std::shared_ptr<AsyncSocket> AsioSocketFactory::createSocket(inet::AddressType family,
                                                             inet::SocketType type, int protocol) {
    checkFamily(family);
    if (type == inet::Stream) {
        // The protocol is only checked, not passed on: 0 and 6 both make the same TCP socket,
        // while 17 is refused here even though datagram sockets accept it.
        if (protocol != kDefaultProtocol && protocol != kTcp) {
            throw std::invalid_argument("Unsupported stream protocol");
        }
        logf(logger, log::Debug, "Create stream socket");
        return std::make_shared<AsioStreamSocket>(reactor_, family);
    }
    if (type == inet::Datagram) {
        if (protocol != kDefaultProtocol && protocol != kUdp) {
            throw std::invalid_argument("Unsupported datagram protocol");
        }
        logf(logger, log::Debug, "Create datagram socket");
        return std::make_shared<AsioDatagramSocket>(reactor_, family);
    }
    throw std::logic_error("Unsupported protocol");
}

std::shared_ptr<AsyncListener> AsioSocketFactory::createListener(inet::AddressType family,
                                                                 inet::SocketType type,
                                                                 int protocol) {
    checkFamily(family);
    // The type is tested before the protocol, so a datagram listener with protocol 0 is reported
    // as an unsupported socket type.
    if (type != inet::Stream) {
        throw std::logic_error("Unsupported socket type");
    }
    if (protocol != kDefaultProtocol && protocol != kTcp) {
        throw std::invalid_argument("Unsupported stream protocol");
    }
    logf(logger, log::Debug, "Create listener");
    return std::make_shared<AsioListener>(reactor_, family);
}

}  // namespace quorvel
