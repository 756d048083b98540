#pragma once

#include <string>

#include "foundation/net/async_socket.h"

namespace quorvel {

// A stream socket that runs TLS as a client over another socket. Same threading
// and completion rules as AsyncSocket.
class SecureSocket : public AsyncSocket {
public:
    // The host whose certificate is expected: sent as Server Name Indication and
    // matched against the certificate (IP literals against its IP addresses). Call
    // before connect or startHandshake. False when the name cannot be set.
    virtual bool setExpectedHost(const std::string& host) = 0;
    // Starts the client handshake on a transport that is already connected; the
    // completion gets true once the handshake is done, false when it failed.
    // Throws std::logic_error "Connect already in progress" while one runs.
    virtual void startHandshake(const ConnectHandler& handler) = 0;
};

}  // namespace quorvel
