#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/base/delegate.h"
#include "foundation/base/time.h"
#include "foundation/net/socket_address.h"
#include "p2p/sctp/sctp_udp_output.h"

namespace quorvel {

class Reactor;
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
    bool isUp() const;
    // When the last datagram arrived; the creation time until one does.
    SteadyTime lastActivity() const { return lastActivity_; }
    // Called on every state notification of the session that finds it down; an
    // empty delegate clears it.
    void setLinkDownHandler(const Delegate<void()>& handler) { linkDownHandler_ = handler; }

    // A new SCTP socket on this link, holding the link. Throws std::invalid_argument
    // "Only point to point sockets are supported" for another family, and
    // SocketError (link lost) "Can't create socket because ICE link is down" when
    // the session is not connected. Type and protocol are not used. Make the link
    // with make_shared.
    std::shared_ptr<SctpUdpSocket> createSocket(inet::AddressType family, int type, int protocol);

    int output(const void* buffer, size_t length, uint8_t tos, uint8_t setDf) override;
    SocketAddress peerAddress() override;

private:
    void onDatagram(const void* data, size_t length);
    void onSessionState();

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<SctpUdpService> service_;
    std::shared_ptr<ice::IceDataChannel> session_;
    uint32_t handle_ = 0;
    SteadyTime lastActivity_;
    Delegate<void()> linkDownHandler_;
    std::vector<std::weak_ptr<SctpUdpSocket>> sockets_;
};

}  // namespace quorvel
