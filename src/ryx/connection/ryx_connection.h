#pragma once

#include <functional>

#include "foundation/net/socket_address.h"
#include "ryx/objects/ryx_handler.h"

namespace quorvel {

// A connection to a device: its RyxHandler operations send the object to the peer;
// what the peer sends goes to the handler set here. Reactor thread only; every
// callback comes on the reactor thread.
//
// A client sets its handler and then its error handler in the callback that gave
// it the connection (objects that arrive with no handler set are dropped). Samples
// go one at a time: while one is being written the next is refused, and the
// sender's unblock Delegate runs once when the write completes. Other objects are
// never refused; they queue behind what is being written. Failure reaches the
// client only through the error handler, once; the connection is then no longer
// connected and never reconnects. Releasing the last pointer closes it, and no
// callback comes after that.
class RyxConnection : public RyxHandler {
public:
    // Not owned; may be null.
    virtual void setHandler(RyxHandler* handler) = 0;
    virtual void setErrorHandler(std::function<void()> handler) = 0;
    virtual bool isConnected() = 0;
    // The peer is on this machine.
    virtual bool isLocal() = 0;
    // Empty where there is none.
    virtual SocketAddress remoteAddress() = 0;
    // Whether sample data can go to the peer; a transport that carries only
    // objects without payload upstream (long-poll) says no.
    virtual bool carriesSamples() { return true; }
};

}  // namespace quorvel
