#pragma once

#include <memory>

#include "foundation/base/string_section.h"
#include "http/message/http_constants.h"

namespace quorvel {

class HttpConnection;
class MessageHeaders;
class RandomSource;
class Reactor;
class WebRequest;
class WebSocket;
struct WebResponseInfo;

// The server side of the RFC 6455 opening handshake, for the HTTP server when a
// request asks for a connection upgrade. Reactor thread only.

// True for a valid handshake request. A request whose Upgrade field does not name
// "websocket" is not one: false, `answer` untouched. Otherwise false with the refusal
// in `answer`: 400 for a method other than GET or a missing Sec-WebSocket-Key or
// Sec-WebSocket-Version field, 426 naming version 13 for any version but 13.
bool checkWebSocketUpgradeRequest(const MessageHeaders& request, WebResponseInfo& answer);

// Answers a request that passed the check with 101 (and `protocol` as the
// sub-protocol when not empty) over the socket taken from `connection`, and returns
// the server WebSocket over it, already reading frames; frames its owner sends go
// out after the answer. Empty, with nothing sent, when the connection has no
// socket. Throws std::logic_error "Missing Sec-WebSocket-Key header field" for a
// request without a key.
std::shared_ptr<WebSocket> acceptWebSocketUpgrade(WebRequest& request, HttpConnection& connection,
                                                  std::shared_ptr<Reactor> reactor,
                                                  std::shared_ptr<RandomSource> randomSource,
                                                  StringSection protocol);

// `answer` becomes an "HTTP/1.1" head with the status and no fields, and `body`.
void setErrorAnswer(WebResponseInfo& answer, const HttpStatus& status, StringSection body);

}  // namespace quorvel
