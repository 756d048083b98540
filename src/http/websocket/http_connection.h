#pragma once

#include <memory>

namespace quorvel {

class AsyncSocket;

// The HTTP server's side of one accepted connection, as far as an upgrade to
// another protocol needs it. Reactor thread only.
class HttpConnection {
public:
    virtual ~HttpConnection() = default;
    // Cancels the connection's own pending operations on its socket (they end
    // without completing), gives the socket up and returns it; the connection no
    // longer uses it. Empty when the connection holds no socket.
    virtual std::shared_ptr<AsyncSocket> detachSocket() = 0;
};

}  // namespace quorvel
