#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/base/delegate.h"
#include "foundation/base/time.h"
#include "foundation/net/socket_address.h"
#include "p2p/sctp/peer_to_peer_link.h"
#include "p2p/sctp/sctp_udp_output.h"

namespace quorvel {

class Reactor;
class SctpUdpListener;
class SctpUdpService;
class SctpUdpSocket;

namespace ice {
class IceDataChannel;
}

// Carries usrsctp's AF_CONN packets of one registry address over a connected ICE
// session's data channel, both ways. Made once the session has nominated a pair;
// it holds a registry slot and the session's receive and state handlers for its
// whole life. Reactor thread only (or under the reactor lock), destruction too.
class SctpIceSessionLink : public SctpUdpOutput,
                           public PeerToPeerLink,
                           public std::enable_shared_from_this<SctpIceSessionLink> {
public:
    // What output returns when the data channel failed without an error number.
    static constexpr int kSendFailed = 5;

    SctpIceSessionLink(std::shared_ptr<Reactor> reactor, std::shared_ptr<SctpUdpService> service,
                       std::shared_ptr<ice::IceDataChannel> session);
    SctpIceSessionLink(const SctpIceSessionLink&) = delete;
    SctpIceSessionLink& operator=(const SctpIceSessionLink&) = delete;
    ~SctpIceSessionLink() override;

    // The registry handle, the AF_CONN address of this link's sockets; 0 when the
    // registry was full (the link then carries no packets).
    uint32_t handle() const { return handle_; }
    // Read from the session each time: false as soon as it is no longer connected.
    bool isUp() const override;
    SteadyTime lastActivity() const override { return lastActivity_; }
    // Called on every state notification of the session that finds it down.
    void setLinkDownHandler(const Delegate<void()>& handler) override {
        linkDownHandler_ = handler;
    }

    // A new SCTP socket on this link, holding the link. Throws std::invalid_argument
    // "Only point to point sockets are supported" for another family, and
    // SocketError (link lost) "Can't create socket because ICE link is down" when
    // the session is not connected. Type and protocol are not used. Make the link
    // with make_shared.
    std::shared_ptr<AsyncSocket> createSocket(inet::AddressType family, inet::SocketType type,
                                              int protocol) override;
    // The same socket, with its SCTP operations in reach.
    std::shared_ptr<SctpUdpSocket> createSctpSocket(inet::AddressType family);
    // A listener on this link, with the same checks; it does not hold the link.
    std::shared_ptr<AsyncListener> createListener(inet::AddressType family, inet::SocketType type,
                                                  int protocol) override;

    int output(const void* buffer, size_t length, uint8_t tos, uint8_t setDf) override;
    SocketAddress peerAddress() override;

private:
    void onDatagram(const void* data, size_t length);
    void onSessionState();
    void requireUp(inet::AddressType family);

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<SctpUdpService> service_;
    std::shared_ptr<ice::IceDataChannel> session_;
    uint32_t handle_ = 0;
    SteadyTime lastActivity_;
    Delegate<void()> linkDownHandler_;
    std::vector<std::weak_ptr<SctpUdpSocket>> sockets_;
    std::vector<std::weak_ptr<SctpUdpListener>> listeners_;
};

}  // namespace quorvel
