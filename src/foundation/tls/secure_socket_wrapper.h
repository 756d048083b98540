#pragma once

#include <memory>

#include "foundation/tls/secure_socket.h"

namespace quorvel {

// Lays TLS over a socket that is already open (a proxy tunnel, for example). The
// caller names the host and then calls startHandshake on the result.
class SecureSocketWrapper {
public:
    virtual ~SecureSocketWrapper() = default;
    virtual std::shared_ptr<SecureSocket> wrap(std::shared_ptr<AsyncSocket> socket) = 0;
};

}  // namespace quorvel
