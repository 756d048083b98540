#pragma once

#include "foundation/base/delegate.h"
#include "foundation/base/time.h"
#include "foundation/net/async_socket_factory.h"

namespace quorvel {

// A direct path to one device, offered as a socket factory: its sockets and
// listeners are addressed point-to-point by port only. Reactor thread only.
class PeerToPeerLink : public AsyncSocketFactory {
public:
    // Read each time from what carries the link.
    virtual bool isUp() const = 0;
    // When the last datagram arrived; the creation time until one does.
    virtual SteadyTime lastActivity() const = 0;
    // Called whenever the link is found down; an empty delegate clears it.
    virtual void setLinkDownHandler(const Delegate<void()>& handler) = 0;
};

}  // namespace quorvel
