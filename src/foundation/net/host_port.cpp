/*
 * Splits a look-up text by trying a bracketed literal, then a bare IPv6 literal, then the first
 * colon; the order matters because "::1" has colons of its own.
 */
#include "foundation/net/host_port.h"

#include "foundation/net/socket_address.h"

namespace quorvel {

HostAndService splitHostPort(const std::string& text, const std::string& service) {
    if (text.size() > 1 && text.front() == '[') {
        const size_t close = text.find(']');
        if (close != std::string::npos) {
            // Needs at least one character after "]:", so "[::1]:" keeps `service`.
            const bool hasPort = close + 2 < text.size() && text[close + 1] == ':';
            return {text.substr(1, close - 1), hasPort ? text.substr(close + 2) : service};
        }
    }
    if (SocketAddress::isAddressString(inet::IPv6, text)) {
        return {text, service};
    }
    const size_t colon = text.find(':');
    if (colon != std::string::npos && colon + 1 < text.size()) {
        return {text.substr(0, colon), text.substr(colon + 1)};
    }
    return {text, service};
}

}  // namespace quorvel
