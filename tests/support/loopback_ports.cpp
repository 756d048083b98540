#include "tests/support/loopback_ports.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/wait.h"

namespace quorvel::testing {

namespace {

// Test peers get ports below the system's ephemeral range, so client connections
// never take them, and each port is reserved across the test processes that run
// at once by an exclusive lock on a file named after it, held until this process
// ends.
constexpr int kFirstPort = 20000;
constexpr int kPortCount = 12000;

bool reserve(Transport transport, int port) {
    static const std::string directory = [] {
        const std::string path = "/tmp/tarvo-test-ports";
        ::mkdir(path.c_str(), 0777);
        ::chmod(path.c_str(), 0777);
        return path;
    }();
    const std::string lock =
        directory + (transport == Transport::Tcp ? "/tcp-" : "/udp-") + std::to_string(port);
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;  // the descriptor stays open: the reservation lasts as long as we do
}

bool bindable(Transport transport, int port, bool ipv6) {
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
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof(*v6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof(*v4);
    }
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    ::close(fd);
    return free;
}

}  // namespace

int freePort(Transport transport, bool ipv6) {
    static int next = static_cast<int>(::getpid() % kPortCount);
    for (int attempt = 0; attempt < kPortCount; ++attempt) {
        const int port = kFirstPort + next;
        next = (next + 1) % kPortCount;
        if (reserve(transport, port) && bindable(transport, port, ipv6)) {
            return port;
        }
    }
    throw std::runtime_error("no free loopback port");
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

// The calling thread's tables: a test thread may live in a network namespace of
// its own, which /proc/net (the process's) does not show.
bool portInUse(Transport transport, int port) {
    const std::string net = "/proc/thread-self/net/";
    if (transport == Transport::Tcp) {
        return listedIn(net + "tcp", port, true) || listedIn(net + "tcp6", port, true);
    }
    return listedIn(net + "udp", port, false) || listedIn(net + "udp6", port, false);
}

bool waitForPort(Transport transport, int port) {
    return waitUntil([&] { return portInUse(transport, port); });
}

}  // namespace quorvel::testing
