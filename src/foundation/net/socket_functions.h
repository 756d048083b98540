#pragma once

#include <memory>

#include "foundation/net/async_socket.h"

namespace quorvel {

// Cancels the socket's pending operations and drops the caller's reference; owners
// call it from their destructors. An empty pointer is left alone.
void closeSocket(std::shared_ptr<AsyncSocket>& socket);

// Fills an 8-byte IPv4 membership request: the group, then the interface (0.0.0.0
// when `interface` is not valid). Throws std::logic_error for non-IPv4 addresses.
void makeMembershipRequest(const SocketAddress& group, const SocketAddress& interface,
                           unsigned char (&request)[8]);
void joinMulticastGroup(AsyncSocket& socket, const SocketAddress& group,
                        const SocketAddress& interface);
void leaveMulticastGroup(AsyncSocket& socket, const SocketAddress& group,
                         const SocketAddress& interface);

// Whether a receive error leaves a datagram socket worth reading: unreachable,
// reset, refused and host-down errors.
bool classifySocketError(int error);

}  // namespace quorvel
