#pragma once

#include <string>

#include "foundation/base/string_section.h"

namespace quorvel {
class MessageHeaders;
}

namespace quorvel::websocket {

// The fixed text both sides append to the client's key (RFC 6455, section 1.3).
inline constexpr const char* kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The "Sec-WebSocket-Accept" value that answers `key`: the base64 text of the SHA-1
// digest of the key followed by kAcceptGuid, 28 characters. The key is used as given.
std::string acceptValue(StringSection key);

// What the client finds in the server's answer to its opening handshake.
enum class AnswerCheck {
    Accepted,
    NotSwitchingProtocols,
    NoUpgrade,
    NoAccept,
    WrongAccept,
};

// Checks the answer to a handshake sent with `key`: status 101, an "Upgrade" field
// naming websocket and a "Connection" field holding the upgrade token (both in any
// letter case), and a "Sec-WebSocket-Accept" field equal to acceptValue(key) byte
// for byte.
AnswerCheck checkHandshakeAnswer(const MessageHeaders& answer, StringSection key);

}  // namespace quorvel::websocket
