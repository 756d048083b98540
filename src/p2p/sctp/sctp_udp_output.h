#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/net/socket_address.h"

namespace quorvel {

// Where the SCTP packets of one AF_CONN address go: a peer-to-peer link's datagram
// path. Called on the reactor thread, from inside usrsctp's entry points.
class SctpUdpOutput {
public:
    virtual ~SctpUdpOutput() = default;
    // Sends one finished SCTP packet; the bytes are valid only during the call.
    // Returns 0 when the packet was handed to the transport, else an error number.
    virtual int output(const void* buffer, size_t length, uint8_t tos, uint8_t setDf) = 0;
    // The peer's address at the transport below.
    virtual SocketAddress peerAddress() = 0;
};

}  // namespace quorvel
