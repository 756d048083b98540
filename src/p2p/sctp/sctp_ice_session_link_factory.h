#pragma once

#include <memory>

#include "p2p/sctp/peer_to_peer_link_factory.h"

namespace quorvel {

class Reactor;
class SctpUdpService;

// Makes SCTP links over connected ICE sessions, all driven by one service.
class SctpIceSessionLinkFactory : public PeerToPeerLinkFactory {
public:
    SctpIceSessionLinkFactory(std::shared_ptr<Reactor> reactor,
                              std::shared_ptr<SctpUdpService> service);

    // Call once per session, when it has reached the connected state.
    std::shared_ptr<PeerToPeerLink> createLink(
        std::shared_ptr<ice::IceDataChannel> session) override;

private:
    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<SctpUdpService> service_;
};

}  // namespace quorvel
