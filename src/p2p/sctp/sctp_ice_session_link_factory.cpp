/*
 * Builds each link with make_shared from the stored reactor and service and the given session;
 * shared ownership is what lets a link pass itself to its sockets.
 */
#include "p2p/sctp/sctp_ice_session_link_factory.h"

#include "p2p/sctp/sctp_ice_session_link.h"

namespace quorvel {

SctpIceSessionLinkFactory::SctpIceSessionLinkFactory(std::shared_ptr<Reactor> reactor,
                                                     std::shared_ptr<SctpUdpService> service)
    : reactor_(std::move(reactor)), service_(std::move(service)) {}

std::shared_ptr<PeerToPeerLink> SctpIceSessionLinkFactory::createLink(
    std::shared_ptr<ice::IceDataChannel> session) {
    return std::make_shared<SctpIceSessionLink>(reactor_, service_, std::move(session));
}

}  // namespace quorvel
