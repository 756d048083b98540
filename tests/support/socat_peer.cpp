/*
 * Starts a socat process that serves a loopback port for a test. The public constructor does the
 * work: it picks a free port, builds the listen address and returns only once the port answers, so
 * a finished object can be connected to at once.
 */
#include "tests/support/socat_peer.h"

#include <stdexcept>

namespace quorvel::testing {

std::unique_ptr<SocatPeer> SocatPeer::echo(Transport transport, bool ipv6) {
    return std::make_unique<SocatPeer>(transport, ipv6, "PIPE");
}

std::unique_ptr<SocatPeer> SocatPeer::command(const std::string& command) {
    return std::make_unique<SocatPeer>(Transport::Tcp, false, "SYSTEM:" + command);
}

SocatPeer::SocatPeer(Transport transport, bool ipv6, const std::string& action)
    : port_(freePort(transport, ipv6)), host_(ipv6 ? "::1" : "127.0.0.1") {
    const std::string kind = transport == Transport::Tcp ? "TCP" : "UDP";
    const std::string listen = kind + (ipv6 ? "6" : "4") + "-LISTEN:" + std::to_string(port_) +
                               ",bind=" + (ipv6 ? "[::1]" : "127.0.0.1") + ",reuseaddr,fork";
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{"socat", listen, action});
    if (!waitForPort(transport, port_)) {
        throw std::runtime_error("socat did not start listening on port " + std::to_string(port_));
    }
}

}  // namespace quorvel::testing
