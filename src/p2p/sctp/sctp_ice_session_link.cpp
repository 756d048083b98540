/*
 * Joins an ICE data channel to SCTP under one registry handle. Packets for the handle arrive in
 * output and go to the session; datagrams from the session go to the service, tagged with the same
 * handle. When the session leaves the connected state, the link tells its handler first, then the
 * sockets and then the listeners it made, which it tracks by weak pointers.
 */
#include "p2p/sctp/sctp_ice_session_link.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "foundation/base/time_provider.h"
#include "foundation/log/logger.h"
#include "foundation/net/socket_error.h"
#include "foundation/reactor/reactor.h"
#include "p2p/ice/session.h"
#include "p2p/sctp/sctp_address_registry.h"
#include "p2p/sctp/sctp_udp_listener.h"
#include "p2p/sctp/sctp_udp_service.h"
#include "p2p/sctp/sctp_udp_socket.h"
#include "platform/net/socket_numbers.h"

namespace quorvel {

namespace {

const Logger& linkLogger() {
    static const Logger logger("icesessionlink");
    return logger;
}

constexpr int kConnected = static_cast<int>(ice::SessionState::Connected);

}  // namespace

SctpIceSessionLink::SctpIceSessionLink(std::shared_ptr<Reactor> reactor,
                                       std::shared_ptr<SctpUdpService> service,
                                       std::shared_ptr<ice::IceDataChannel> session)
    : reactor_(std::move(reactor)), service_(std::move(service)), session_(std::move(session)) {
    logf(linkLogger(), log::Debug, "Registering address 0x%x", reinterpret_cast<uintptr_t>(this));
    // Taken before the receive handler is set, so that handle_ has its value when the first
    // datagram is passed on.
    handle_ = SctpAddressRegistry::instance().add(this);
    session_->setReceiveHandler(makeDelegate<&SctpIceSessionLink::onDatagram>(this));
    session_->setStateHandler([this] { onSessionState(); });
    lastActivity_ = reactor_->timeProvider()->steadyNow();
}

SctpIceSessionLink::~SctpIceSessionLink() {
    logf(linkLogger(), log::Debug, "Deregistering address 0x%x", reinterpret_cast<uintptr_t>(this));
    SctpAddressRegistry::instance().remove(handle_);
    // Both handlers point at this object without owning it, and the session is shared and may live
    // longer, so they must be emptied here.
    session_->setReceiveHandler(ice::IceDataChannel::ReceiveHandler());
    session_->setStateHandler(std::function<void()>());
}

bool SctpIceSessionLink::isUp() const {
    return session_ && session_->state() == kConnected;
}

std::shared_ptr<AsyncSocket> SctpIceSessionLink::createSocket(inet::AddressType family,
                                                              inet::SocketType, int) {
    return createSctpSocket(family);
}

std::shared_ptr<SctpUdpSocket> SctpIceSessionLink::createSctpSocket(inet::AddressType family) {
    requireUp(family);
    auto socket = std::make_shared<SctpUdpSocket>(reactor_, handle_, shared_from_this());
    // Kept weakly: the socket is given a shared pointer to the link, so a strong one here could
    // keep both alive for good.
    sockets_.push_back(socket);
    return socket;
}

std::shared_ptr<AsyncListener> SctpIceSessionLink::createListener(inet::AddressType family,
                                                                  inet::SocketType, int) {
    requireUp(family);
    auto listener = std::make_shared<SctpUdpListener>(reactor_, handle_);
    listeners_.push_back(listener);
    return listener;
}

// Checks the family first, so a wrong family gives invalid_argument even on a link that is down.
// Once both checks pass it drops expired entries, which keeps the lists from growing as sockets
// come and go.
void SctpIceSessionLink::requireUp(inet::AddressType family) {
    if (family != inet::PointToPoint) {
        throw std::invalid_argument("Only point to point sockets are supported");
    }
    if (!isUp()) {
        throw SocketError(sockopt::kErrorLinkLost, "Can't create socket because ICE link is down");
    }
    std::erase_if(sockets_, [](const auto& socket) { return socket.expired(); });
    std::erase_if(listeners_, [](const auto& listener) { return listener.expired(); });
}

// Exceptions become return values because the call comes from usrsctp's C callback, which cannot
// handle them. A SocketError with code 113 returns 113; another standard exception returns
// kSendFailed.
int SctpIceSessionLink::output(const void* buffer, size_t length, uint8_t, uint8_t) {
    try {
        session_->send(buffer, length);
        return 0;
    } catch (const SocketError& error) {
        return static_cast<int>(error.code());
    } catch (const std::exception&) {
        return kSendFailed;
    }
}

SocketAddress SctpIceSessionLink::peerAddress() {
    return session_->remoteAddress();
}

void SctpIceSessionLink::onDatagram(const void* data, size_t length) {
    // Set before the input call, so code reached from it already sees the new time. Only received
    // datagrams count as activity, not sent ones.
    lastActivity_ = reactor_->timeProvider()->steadyNow();
    service_->input(handle_, data, length);
}

void SctpIceSessionLink::onSessionState() {
    if (session_->state() == kConnected) {
        return;
    }
    logf(linkLogger(), log::Info, "Link is down, notifying observers and sockets");
    if (linkDownHandler_) {
        linkDownHandler_();
    }
    // The handler may drop sockets; each one left closes and completes its
    // operations, and ignores any later notification. A listener passes it on to
    // the association it accepted and to every stream socket of it.
    const auto sockets = sockets_;
    // Loops over a copy, so a callback that changes sockets_ cannot invalidate the iteration. The
    // locked pointer keeps each socket alive during its own call.
    for (const auto& weak : sockets) {
        if (auto socket = weak.lock()) {
            socket->onLinkDown();
        }
    }
    const auto listeners = listeners_;
    for (const auto& weak : listeners) {
        if (auto listener = weak.lock()) {
            listener->onLinkDown();
        }
    }
}

}  // namespace quorvel
