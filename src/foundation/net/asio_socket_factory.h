#pragma once

#include <memory>

#include "foundation/net/async_socket_factory.h"
#include "foundation/reactor/asio_reactor.h"

namespace quorvel {

// The plain TCP and UDP factory over the reactor. Families 2 and 23; stream with
// protocol 0 or 6, datagram with 0 or 17, listeners of stream type only.
class AsioSocketFactory : public AsyncSocketFactory {
public:
    explicit AsioSocketFactory(std::shared_ptr<AsioReactor> reactor);

    std::shared_ptr<AsyncSocket> createSocket(inet::AddressType family, inet::SocketType type,
                                              int protocol) override;
    std::shared_ptr<AsyncListener> createListener(inet::AddressType family, inet::SocketType type,
                                                  int protocol) override;

private:
    std::shared_ptr<AsioReactor> reactor_;
};

}  // namespace quorvel
