#include "tests/support/loopback_ports.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/wait.h"

namespace quorvel::testing {

int freePort(Transport transport, bool ipv6) {
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET,
                            transport == Transport::Tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_storage address{};
    socklen_t length = 0;
    if (ipv6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        length = sizeof(*v6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(*v4);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    ::close(fd);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

namespace {

// Lines of /proc/net/{tcp,udp}[6]: "sl local_address rem_address st ..." with the
// local address as hex "ADDR:PORT"; TCP listeners have state 0A.
bool listedIn(const std::string& path, int port, bool listenersOnly) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const size_t colon = local.rfind(':');
        if (colon == std::string::npos) {
            continue;
        }
        const int localPort = std::stoi(local.substr(colon + 1), nullptr, 16);
        if (localPort == port && (!listenersOnly || state == "0A")) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool portInUse(Transport transport, int port) {
    if (transport == Transport::Tcp) {
        return listedIn("/proc/net/tcp", port, true) || listedIn("/proc/net/tcp6", port, true);
    }
    return listedIn("/proc/net/udp", port, false) || listedIn("/proc/net/udp6", port, false);
}

bool waitForPort(Transport transport, int port) {
    return waitUntil([&] { return portInUse(transport, port); });
}

}  // namespace quorvel::testing
