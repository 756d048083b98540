#pragma once

#include <cstdint>

#include "foundation/base/string_section.h"
#include "http/message/message_headers.h"

namespace quorvel {

// What the bytes received so far from a proxy make of its answer to CONNECT.
struct ConnectReply {
    enum class Outcome {
        // No complete head yet: read more, unless the buffer is full.
        Incomplete,
        // A complete head that does not parse as a response.
        Invalid,
        // 200: the tunnel is open.
        Tunnel,
        // 407: the proxy wants credentials (see `head` for its challenges).
        Challenge,
        // Any other status.
        Refused,
    };

    Outcome outcome = Outcome::Incomplete;
    // The parsed head for Tunnel, Challenge and Refused; invalid otherwise.
    MessageHeaders head;
};

// Parses the reply head at the front of `received`; bytes after the head are not
// looked at (the tunnelled server speaks only after our TLS hello).
ConnectReply parseConnectReply(StringSection received);

}  // namespace quorvel
