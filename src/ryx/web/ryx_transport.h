#pragma once

#include <cstdint>
#include <string>

#include "foundation/base/delegate.h"
#include "foundation/buffers/buffer_chain_ptr.h"

namespace quorvel {

// A carrier of whole streaming-protocol objects to and from one peer, optionally
// tagged with a channel number so that many connections can share it. Reactor
// thread only.
class RyxTransport {
public:
    // What a transport hands its received objects to. Reactor thread only.
    class TransportHandler {
    public:
        virtual ~TransportHandler() = default;
        // `object` holds exactly one whole object, header included, and is handed
        // over: the receiver may cut it without copying.
        virtual void dataReceived(uint32_t channel, BufferChainPtr object) = 0;
        // The session has ended; nothing more arrives until the next connect.
        virtual void transportLost() = 0;
    };

    enum State : int { Idle = 0, Connecting = 1, Connected = 2 };

    virtual ~RyxTransport() = default;
    // Not owned; null detaches.
    virtual void setHandler(TransportHandler* handler) = 0;
    // Called once a refused send may be offered again; an empty Delegate clears it.
    virtual void setUnblockCallback(const Delegate<void()>& callback) = 0;
    // The completion is called once, with true when the session is up.
    virtual void connect(const Delegate<void(bool)>& completion) = 0;
    virtual int state() const = 0;
    virtual void enableMultiplex(bool enable) = 0;
    // `header` is one serialised object header; `sampleData` its payload (empty for
    // objects without). False when refused for now: the caller keeps the object and
    // waits for the unblock callback. -1 is "no channel".
    virtual bool send(int channel, const BufferChainPtr& header,
                      const BufferChainPtr& sampleData) = 0;
    virtual void closeChannel(int channel) = 0;
    // Names the peer in log lines.
    virtual std::string targetName() const = 0;
    virtual bool isLocal() const = 0;
    // Whether sample data can go upstream; a transport that says no throws for it.
    virtual bool carriesSamples() const { return true; }
};

}  // namespace quorvel
