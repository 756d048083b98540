#pragma once

#include <memory>

#include "foundation/base/delegate.h"
#include "p2p/sctp/peer_to_peer_link.h"

namespace quorvel::testing {

// A peer-to-peer link the test brings down by hand; its sockets come from
// `sockets` (none when empty). Reactor thread only.
class ScriptedLink : public PeerToPeerLink {
public:
    std::shared_ptr<AsyncSocket> createSocket(inet::AddressType family, inet::SocketType type,
                                              int protocol) override {
        return sockets ? sockets->createSocket(family, type, protocol) : nullptr;
    }
    std::shared_ptr<AsyncListener> createListener(inet::AddressType, inet::SocketType,
                                                  int) override {
        return nullptr;
    }
    bool isUp() const override { return up; }
    SteadyTime lastActivity() const override { return {}; }
    void setLinkDownHandler(const Delegate<void()>& handler) override { downHandler = handler; }

    // Reports the link down as the real one does: the flag first, then the handler.
    void goDown() {
        up = false;
        if (downHandler) {
            downHandler();
        }
    }

    bool up = true;
    Delegate<void()> downHandler;
    std::shared_ptr<AsyncSocketFactory> sockets;
};

}  // namespace quorvel::testing
