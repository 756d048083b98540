#pragma once

#include <string>

namespace quorvel {

class MessageHeaders;

// The head's text for logs and diagnostics: the query of the request target and
// the values of "Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie",
// "Sec-WebSocket-Key" and "Sec-WebSocket-Accept" replaced by a mark, and "Location"
// in its loggable form (no user information, no query values), so that no
// credential or token leaves the process.
std::string loggableHead(const MessageHeaders& head);

}  // namespace quorvel
