#pragma once

#include <cstdint>

struct socket;

namespace quorvel {

// The timing of our associations. The library's defaults are made for links
// whose loss means congestion and whose round trips are unknown: a 3 s first
// retransmission time-out, at least 1 s, doubling up to 60 s, and INIT
// retransmitted the same way. On a peer-to-peer path between two hosts a few
// lost datagrams then stall a stream for minutes and an association under loss
// may never be set up. These keep the retransmissions close to the path's real
// round trip and the back-off short; a dead path is still noticed, by the ICE
// session's live checks and by the association giving up.
struct SctpLinkTiming {
    static constexpr uint32_t kInitialRtoMs = 300;
    static constexpr uint32_t kMinRtoMs = 20;
    static constexpr uint32_t kMaxRtoMs = 400;
    static constexpr uint32_t kHeartbeatIntervalMs = 5000;
    // Retransmissions in a row, of the association and of its one path, before
    // the association gives up: at kMaxRtoMs, about 48 s without an answer. That
    // is longer than the ICE session's live checks take to find a dead path
    // (10 s idle, then up to 79 time-outs of 400 ms), so the link reports the loss
    // and the association does not end on its own first.
    static constexpr uint16_t kMaxRetransmissions = 120;
    static constexpr uint16_t kMaxInitAttempts = 16;
    static constexpr uint16_t kMaxInitRtoMs = 1000;

    // Sets them on a socket before it connects or listens; associations the
    // socket makes or accepts take them. Failures are ignored: the library's
    // defaults still work, only slower.
    static void apply(struct socket* socket);
};

}  // namespace quorvel
