#pragma once

#include <memory>

#include "foundation/net/async_listener.h"
#include "foundation/net/async_socket.h"

namespace quorvel {

// Makes sockets and listeners. Protocol 0 is the type's default, 6 TCP, 17 UDP. A
// family, type or protocol the factory does not support throws
// std::invalid_argument or std::logic_error.
class AsyncSocketFactory {
public:
    virtual ~AsyncSocketFactory() = default;

    virtual std::shared_ptr<AsyncSocket> createSocket(inet::AddressType family,
                                                      inet::SocketType type, int protocol) = 0;
    virtual std::shared_ptr<AsyncListener> createListener(inet::AddressType family,
                                                          inet::SocketType type, int protocol) = 0;
};

}  // namespace quorvel
