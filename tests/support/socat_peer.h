#pragma once

#include <memory>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/peer_process.h"

namespace quorvel::testing {

// socat listening on a free loopback port, serving every connection (or datagram)
// with `action`, a socat address such as "PIPE" (echo) or "SYSTEM:..." (a shell
// command whose output goes to the peer). Check TARVO_REQUIRE_PEER("socat") first.
class SocatPeer {
public:
    // Echoes every byte back.
    static std::unique_ptr<SocatPeer> echo(Transport transport = Transport::Tcp, bool ipv6 = false);
    // Runs `command` for each connection, with the connection as its stdin/stdout.
    static std::unique_ptr<SocatPeer> command(const std::string& command);

    SocatPeer(Transport transport, bool ipv6, const std::string& action);

    int port() const { return port_; }
    // "127.0.0.1" or "::1".
    const std::string& host() const { return host_; }

private:
    int port_;
    std::string host_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace quorvel::testing
