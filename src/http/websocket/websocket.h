#pragma once

#include <cstddef>
#include <memory>

#include "foundation/base/delegate.h"
#include "foundation/net/async_socket.h"

namespace quorvel {

namespace websocket {

enum MessageType { None = 0, Text = 1, Binary = 2 };

// Completion errors of a WebSocket besides the socket's own codes. The last two are
// the close status codes sent to the peer before the connection was given up.
constexpr int NotConnected = 126;    // the connection has closed or failed
constexpr int ProtocolError = 1002;  // the peer broke the framing rules
constexpr int MessageTooBig = 1009;  // the peer's message passed the maximum size

}  // namespace websocket

// One open RFC 6455 connection over a connected byte stream whose upgrade is done.
//
// Reactor thread only, no lock. Completions never run inside the call that starts an
// operation. The owner ends the connection by cancelling or releasing the socket.
class WebSocket {
public:
    using SendHandler = Delegate<void(size_t bytes, int error)>;
    using ReceiveHandler = Delegate<void(size_t bytes, websocket::MessageType type,
                                         bool endOfMessage, int error, bool closed)>;

    virtual ~WebSocket() = default;

    // Opens a message of `type`; nothing is sent until send().
    virtual void startMessage(websocket::MessageType type) = 0;
    // Sends the buffers as one frame of the open message; endOfMessage closes it. One
    // send at a time: the completion must come before the next send. The caller's
    // bytes must stay valid until the completion. Throws std::logic_error
    // "Send already in progress" or "startMessage was not called".
    virtual void send(const ConstBuffer* buffers, size_t count, bool endOfMessage,
                      const SendHandler& completion) = 0;
    // Reads payload bytes of one frame of the incoming message into the buffers (the
    // list is copied, the bytes must stay valid until the completion). Data completes
    // with (bytes, type, endOfMessage, 0, false); an empty frame that ends a message
    // with (0, type, true, 0, false); a close or failure with (0, None, false, error,
    // true); a read on a closed connection with (0, None, false, NotConnected, false).
    // Throws std::logic_error "Read already in progress" while one is pending.
    virtual void receive(const MutableBuffer* buffers, size_t count,
                         const ReceiveHandler& completion) = 0;
    // The socket underneath, which the WebSocket keeps using.
    virtual std::shared_ptr<AsyncSocket> baseSocket() = 0;
};

}  // namespace quorvel
