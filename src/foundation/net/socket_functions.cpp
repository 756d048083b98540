/*
 * Releases shared sockets and turns multicast joins and leaves into IP-level socket options.
 * Joining and leaving both run through changeMembership, differing in the option number alone, and
 * the request is checked and built before the socket is touched. Receive errors are judged by the
 * platform layer.
 */
#include "foundation/net/socket_functions.h"

#include <cstring>
#include <stdexcept>

namespace quorvel {

void closeSocket(std::shared_ptr<AsyncSocket>& socket) {
    if (socket) {
        // Other owners may still hold the socket, so dropping this reference alone need not stop
        // its pending operations.
        socket->cancel();
        socket.reset();
    }
}

void makeMembershipRequest(const SocketAddress& group, const SocketAddress& interface,
                           unsigned char (&request)[8]) {
    if (group.addressType() != inet::IPv4) {
        throw std::logic_error("Multicast address type not supported");
    }
    // An invalid interface passes here and is written as four zero bytes below; both checks
    // precede the copies, so a refusal leaves request unchanged.
    if (interface.isValid() && interface.addressType() != inet::IPv4) {
        throw std::logic_error("Interface address type not supported");
    }
    std::memcpy(request, group.addrData(), 4);
    if (interface.isValid()) {
        std::memcpy(request + 4, interface.addrData(), 4);
    } else {
        std::memset(request + 4, 0, 4);
    }
}

namespace {

void changeMembership(AsyncSocket& socket, int option, const SocketAddress& group,
                      const SocketAddress& interface) {
    unsigned char request[8];
    makeMembershipRequest(group, interface, request);
    socket.setSockOpt(sockopt::kLevelIp, option, request, sizeof(request));
}

}  // namespace

void joinMulticastGroup(AsyncSocket& socket, const SocketAddress& group,
                        const SocketAddress& interface) {
    changeMembership(socket, sockopt::kAddMembership, group, interface);
}

void leaveMulticastGroup(AsyncSocket& socket, const SocketAddress& group,
                         const SocketAddress& interface) {
    changeMembership(socket, sockopt::kDropMembership, group, interface);
}

bool classifySocketError(int error) {
    return netplatform::isRecoverableReceiveError(error);
}

}  // namespace quorvel
