#pragma once

#include <memory>
#include <string>

#include "foundation/base/delegate.h"

namespace quorvel {

class MessageHeaders;
class WebSocket;

// Opens one WebSocket connection from the client side. One attempt per connector:
// call connect once. Reactor thread only.
class WebSocketConnector {
public:
    using ConnectHandler = Delegate<void(const std::shared_ptr<WebSocket>&)>;

    virtual ~WebSocketConnector() = default;
    // Starts the opening handshake. `handler` is called once, never inside this
    // call: with the open WebSocket, or with an empty pointer when the attempt
    // failed. The owner keeps the connector alive until then.
    virtual void connect(const ConnectHandler& handler) = 0;
    // Adds the caller's fields to the handshake request, apart from the ones the
    // handshake owns ("Sec-WebSocket-Key", "Sec-WebSocket-Version", "Connection",
    // "Upgrade", "Host"). Call before connect.
    virtual void setRequestHeaders(const MessageHeaders& fields) = 0;
    // The sub-protocol the server chose; empty when it named none or has not answered.
    virtual std::string protocol() = 0;
};

}  // namespace quorvel
