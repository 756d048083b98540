#pragma once

#include <string>

namespace quorvel {

struct HostAndService {
    std::string host;
    std::string service;
};

// The host and service a look-up of `text` asks for: "name:port" and
// "[v6 literal]:port" carry their own port, which wins over `service`; a bare IPv6
// literal, a name without a port and "name:" keep `service`. Never throws on any
// text but std::bad_alloc.
HostAndService splitHostPort(const std::string& text, const std::string& service);

}  // namespace quorvel
