#pragma once

#include <boost/asio/ip/udp.hpp>

#include "foundation/net/asio_socket.h"

namespace quorvel {

// A UDP socket on the reactor: every send and receive is one datagram; completeFill
// is ignored. One send and one receive (or receiveFrom) may be outstanding.
class AsioDatagramSocket : public AsioSocket<boost::asio::ip::udp> {
public:
    // Opens a UDP socket of family 2 or 23.
    AsioDatagramSocket(std::shared_ptr<AsioReactor> reactor, int family);

    // Needs a peer fixed by connect.
    void send(const ConstBuffer* buffers, size_t count, const SendHandler& handler) override;
    // Hands the datagram to the system before it returns, so the caller may reuse
    // its bytes at once; a datagram the system cannot take now is dropped, as the
    // network may drop any datagram.
    void sendTo(const SocketAddress& address, const ConstBuffer* buffers, size_t count) override;
    void receive(const MutableBuffer* buffers, size_t count, bool completeFill,
                 const ReceiveHandler& handler) override;
    // The sender with its port and, for IPv6, its scope. A failure with no bytes
    // gives an empty address.
    void receiveFrom(const MutableBuffer* buffers, size_t count,
                     const ReceiveFromHandler& handler) override;

private:
    // The region list of the sendTo in progress; sendTo completes before it returns.
    std::vector<boost::asio::const_buffer> datagram_;
};

}  // namespace quorvel
