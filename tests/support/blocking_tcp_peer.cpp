/*
 * Plays one side of a TCP connection with blocking sockets. The constructor binds and listens,
 * accept takes a connection from the queue, and send and receive then use that descriptor until
 * close drops it, so accept has to succeed first. Accept and receive wait in poll under a time
 * limit.
 */
#include "tests/support/blocking_tcp_peer.h"

#include <algorithm>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/loopback_ports.h"

namespace quorvel::testing {

namespace {

// Clamped because poll takes a negative timeout as no limit: a deadline 20 ms in the past gives 0,
// which only checks what is ready.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
}

}  // namespace

BlockingTcpPeer::BlockingTcpPeer() : port_(freePort(Transport::Tcp)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 4) != 0) {
        ::close(listener_);
        throw std::runtime_error("BlockingTcpPeer: cannot listen");
    }
}

BlockingTcpPeer::~BlockingTcpPeer() {
    close();
    ::close(listener_);
}

bool BlockingTcpPeer::accept(std::chrono::milliseconds timeout) {
    pollfd ready{listener_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) {
        return false;
    }
    connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    const int on = 1;
    ::setsockopt(connection_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return connection_ >= 0;
}

bool BlockingTcpPeer::send(const std::string& bytes, size_t chunk) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // With 10 bytes and a chunk of 4 the pieces are 4, 4 and 2; after a partial send the next
        // piece starts where that one stopped.
        const size_t piece = std::min(chunk, bytes.size() - sent);
        // Without MSG_NOSIGNAL, writing to a connection the other side closed could raise SIGPIPE
        // and end the test process.
        const ssize_t n = ::send(connection_, bytes.data() + sent, piece, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string BlockingTcpPeer::receive(size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string received;
    char buffer[65536];
    while (received.size() < count) {
        pollfd ready{connection_, POLLIN, 0};
        if (::poll(&ready, 1, remainingMs(deadline)) != 1) {
            break;
        }
        // Asks for no more than is still missing, so bytes past `count` stay in the socket for the
        // next call.
        const ssize_t n =
            ::recv(connection_, buffer, std::min(sizeof(buffer), count - received.size()), 0);
        if (n <= 0) {
            break;
        }
        received.append(buffer, static_cast<size_t>(n));
    }
    return received;
}

void BlockingTcpPeer::close() {
    if (connection_ >= 0) {
        ::close(connection_);
        // Lets the destructor call close again after a test already has.
        connection_ = -1;
    }
}

}  // namespace quorvel::testing
