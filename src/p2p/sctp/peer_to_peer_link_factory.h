#pragma once

#include <memory>

#include "p2p/sctp/peer_to_peer_link.h"

namespace quorvel {

namespace ice {
class IceDataChannel;
}

// Turns a connected ICE session into a peer-to-peer link. Reactor thread only.
class PeerToPeerLinkFactory {
public:
    virtual ~PeerToPeerLinkFactory() = default;
    virtual std::shared_ptr<PeerToPeerLink> createLink(
        std::shared_ptr<ice::IceDataChannel> session) = 0;
};

}  // namespace quorvel
