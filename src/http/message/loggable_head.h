#pragma once

#include <string>

namespace quorvel {

class MessageHeaders;

// The head's text for logs and diagnostics: the query of the request target and
// the values of the credential fields ("Authorization", "Proxy-Authorization",
// "Cookie", "Set-Cookie", the authentication challenges and answers,
// "Sec-WebSocket-Key", "Sec-WebSocket-Accept", "X-Session-ID" and every name given
// to maskFieldInLogs) replaced by a mark, and "Location" in its loggable form (no
// user information, no query values), so that no credential or token leaves the
// process.
std::string loggableHead(const MessageHeaders& head);

// From now on, for the life of the process, the values of the field `name` (any
// letter case) are masked in every loggable head: for fields a host adds to
// requests, whose meaning this code cannot know. Any thread.
void maskFieldInLogs(const std::string& name);

}  // namespace quorvel
