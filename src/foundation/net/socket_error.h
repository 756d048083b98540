#pragma once

#include <stdexcept>
#include <string>

#include "foundation/net/socket_address.h"

namespace quorvel {

// A failed synchronous socket call. The message is the detail followed by the code
// as " (%d)", signed, so -1 reads "(-1)"; the code is the system's errno, or -1 for
// a failed option call.
class SocketError : public std::runtime_error {
public:
    SocketError(unsigned code, const std::string& detail);
    unsigned code() const { return code_; }

private:
    unsigned code_;
};

// A failed bind: "Failed to bind to address 127.0.0.1:8080 (98)".
class SocketBindError : public SocketError {
public:
    SocketBindError(unsigned code, const SocketAddress& address);
};

}  // namespace quorvel
