#pragma once

#include <memory>

#include "foundation/net/async_socket.h"

namespace quorvel {

// A listening stream socket. Same threading and completion rules as AsyncSocket;
// several accepts may be outstanding.
class AsyncListener {
public:
    using AcceptHandler =
        Delegate<void(const SocketAddress& peer, std::shared_ptr<AsyncSocket> socket, int error)>;

    virtual ~AsyncListener() = default;

    // Throws SocketError (a SocketBindError naming the address for plain listeners).
    virtual void bind(const SocketAddress& address) = 0;
    // Throws SocketError.
    virtual void listen(int backlog) = 0;
    // Completes once: the peer, a connected socket and 0, or an empty address, an
    // empty pointer and the error.
    virtual void accept(const AcceptHandler& handler) = 0;
    virtual void setSockOpt(int level, int name, const void* value, size_t length) = 0;
    virtual size_t getSockOpt(int level, int name, void* value, size_t length) = 0;
};

}  // namespace quorvel
