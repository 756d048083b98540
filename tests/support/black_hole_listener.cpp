/*
 * Makes a loopback port whose connects hang: it listens without accepting, then opens non-blocking
 * connections until one gets no answer. The constructor does all the work and leaves that last
 * connection pending. The filler sockets stay open until the destructor, because they are what
 * keeps the queue occupied.
 */
#include "tests/support/black_hole_listener.h"

#include <cerrno>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/loopback_ports.h"

namespace quorvel::testing {

namespace {

constexpr int kMaxFillers = 16;
constexpr int kHangingMs = 300;

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

BlackHoleListener::BlackHoleListener() : port_(freePort(Transport::Tcp)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port_);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 0) != 0) {
        ::close(listener_);
        throw std::runtime_error("BlackHoleListener: cannot listen");
    }
    // Connect until one attempt stays unanswered: the backlog is then full.
    for (int i = 0; i < kMaxFillers; ++i) {
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        fillers_.push_back(filler);
        if (::connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            continue;
        }
        if (errno != EINPROGRESS) {
            break;
        }
        // A poll result of 0 means that neither success nor an error came within 300 ms, so the
        // queue counts as full. Otherwise the loop tries another filler, 16 at most.
        pollfd ready{filler, POLLOUT, 0};
        if (::poll(&ready, 1, kHangingMs) == 0) {
            return;
        }
    }
    // No destructor runs for a constructor that throws, so the descriptors are closed here.
    for (const int filler : fillers_) {
        ::close(filler);
    }
    ::close(listener_);
    throw std::runtime_error("BlackHoleListener: the backlog does not fill");
}

BlackHoleListener::~BlackHoleListener() {
    for (const int filler : fillers_) {
        ::close(filler);
    }
    ::close(listener_);
}

}  // namespace quorvel::testing
