#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <netinet/in.h>
#include <usrsctp.h>

namespace quorvel::testing {

// Bare usrsctp AF_CONN sockets for tests of what carries their packets. Call these
// on the reactor thread, with a library initialised by a live SCTP service.

inline sockaddr_conn sctpConnAddress(uint32_t handle, uint16_t port) {
    sockaddr_conn address{};
    address.sconn_family = AF_CONN;
    address.sconn_port = htons(port);
    address.sconn_addr = reinterpret_cast<void*>(static_cast<uintptr_t>(handle));
    return address;
}

// A non-blocking stream socket bound to (handle, port).
inline struct socket* openSctpSocket(uint32_t handle, uint16_t port) {
    struct socket* s =
        usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    if (s == nullptr) {
        throw std::runtime_error("usrsctp_socket failed");
    }
    usrsctp_set_non_blocking(s, 1);
    sockaddr_conn local = sctpConnAddress(handle, port);
    if (usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        throw std::runtime_error("usrsctp_bind failed");
    }
    return s;
}

// Starts the association of a socket bound to (handle, port) with the peer's port
// across that handle's link: an AF_CONN peer is named by the local link reaching it.
inline void connectSctpSocket(struct socket* s, uint32_t handle, uint16_t port) {
    sockaddr_conn remote = sctpConnAddress(handle, port);
    usrsctp_connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
}

// Appends what one non-blocking read finds.
inline void readSctpSocket(struct socket* s, std::string& into) {
    char buffer[2048];
    socklen_t fromLength = 0;
    socklen_t infoLength = 0;
    unsigned int infoType = 0;
    int flags = 0;
    const ssize_t n = usrsctp_recvv(s, buffer, sizeof buffer, nullptr, &fromLength, nullptr,
                                    &infoLength, &infoType, &flags);
    if (n > 0) {
        into.append(buffer, static_cast<size_t>(n));
    }
}

// Closes with an abort, so no association lingers past the test.
inline void abortSctpSocket(struct socket* s) {
    const linger abort{1, 0};
    usrsctp_setsockopt(s, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    usrsctp_close(s);
}

}  // namespace quorvel::testing
