#include "http/websocket/websocket_handshake.h"

#include <cstring>
#include <span>

#include "foundation/base/sha1.h"
#include "http/message/base64.h"

namespace quorvel::websocket {

std::string acceptValue(StringSection key) {
    Sha1 sha1;
    sha1.update(key.begin(), key.end());
    sha1.update(kAcceptGuid, kAcceptGuid + std::strlen(kAcceptGuid));
    sha1.finalize();
    return base64Encode(std::span<const unsigned char>(sha1.digestBegin(), sha1.digestEnd()));
}

}  // namespace quorvel::websocket
