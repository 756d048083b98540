/*
 * Composes the text of a socket exception before its base class is built, by appending the code to
 * a detail string; a bind failure first streams the address into that detail.
 */
#include "foundation/net/socket_error.h"

#include <sstream>

namespace quorvel {
namespace {

std::string withCode(const std::string& detail, unsigned code) {
    // Without the cast, the unsigned form of -1 would print as 4294967295.
    return detail + " (" + std::to_string(static_cast<int>(code)) + ")";
}

std::string bindDetail(const SocketAddress& address) {
    std::ostringstream text;
    text << "Failed to bind to address " << address;
    return text.str();
}

}  // namespace

SocketError::SocketError(unsigned code, const std::string& detail)
    : std::runtime_error(withCode(detail, code)), code_(code) {}

SocketBindError::SocketBindError(unsigned code, const SocketAddress& address)
    : SocketError(code, bindDetail(address)) {}

}  // namespace quorvel
