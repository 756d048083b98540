#pragma once

#include <string>

#include "foundation/base/string_section.h"

namespace quorvel::websocket {

// The fixed text both sides append to the client's key (RFC 6455, section 1.3).
inline constexpr const char* kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The "Sec-WebSocket-Accept" value that answers `key`: the base64 text of the SHA-1
// digest of the key followed by kAcceptGuid, 28 characters. The key is used as given.
std::string acceptValue(StringSection key);

}  // namespace quorvel::websocket
