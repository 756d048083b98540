#pragma once

#include <string>

namespace quorvel {

class MessageHeaders;

// The head's text for logs and diagnostics: the query of the request target and
// the values of "Authorization", "Proxy-Authorization", "Cookie" and "Set-Cookie"
// replaced by a mark, so that no credential or token leaves the process.
std::string loggableHead(const MessageHeaders& head);

}  // namespace quorvel
