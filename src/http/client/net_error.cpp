/*
 * Names a result code for log lines and messages.
 */
#include "http/client/net_error.h"

#include <array>

namespace quorvel::neterror {

std::string toString(unsigned code) {
    // Order must follow NetError, since the code is the index: 3 gives "ConnectionLost", while 15
    // is past the end and gives "15".
    static constexpr std::array<const char*, 15> kNames = {
        "NoError",         "BadHostName", "ConnectFailed",     "ConnectionLost",
        "WriteFailed",     "ReadFailed",  "BadFormat",         "OutOfMemory",
        "ResponseTimeout", "Aborted",     "NegotiationFailed", "ProxyConnectFailed",
        "ProxyAuthFailed", "AuthFailed",  "LoginFailed"};
    return code < kNames.size() ? kNames[code] : std::to_string(code);
}

}  // namespace quorvel::neterror
