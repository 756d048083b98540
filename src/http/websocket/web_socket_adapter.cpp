/*
 * Presents a WebSocket through the socket interface by turning each send into a complete message
 * and joining received payload into a stream. receive() keeps its own buffer list, and
 * onWebSocketReceived either completes the caller's handler or starts another WebSocket read for
 * the space still unfilled. A set receiveCompletion_ marks a receive as live; clearing it is how
 * cancel() silences a late completion. Calls that need the base socket fetch it anew each time,
 * since it may be gone.
 */
#include "http/websocket/web_socket_adapter.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace quorvel {

WebSocketAdapter::WebSocketAdapter(std::shared_ptr<WebSocket> webSocket)
    : webSocket_(std::move(webSocket)) {}

void WebSocketAdapter::bind(const SocketAddress&) {
    throw std::logic_error("bind not supported for WebSockets");
}

void WebSocketAdapter::connect(const SocketAddress&, const ConnectHandler&) {
    throw std::logic_error("connect not supported for WebSockets");
}

void WebSocketAdapter::send(const ConstBuffer* buffers, size_t count, const SendHandler& handler) {
    webSocket_->startMessage(websocket::Binary);
    // Passing true for endOfMessage closes the message with this frame, so the next send can open
    // a new one.
    webSocket_->send(buffers, count, true, handler);
}

void WebSocketAdapter::sendTo(const SocketAddress&, const ConstBuffer*, size_t) {
    throw std::logic_error("sendTo not supported for WebSockets");
}

void WebSocketAdapter::receive(const MutableBuffer* buffers, size_t count, bool completeFill,
                               const ReceiveHandler& handler) {
    // A private copy is needed because a partial fill moves the data pointers and shrinks the
    // sizes in this list.
    receiveBuffers_.assign(buffers, buffers + count);
    bufferIndex_ = 0;
    completeFill_ = completeFill;
    requested_ = 0;
    for (const MutableBuffer& buffer : receiveBuffers_) {
        requested_ += buffer.size;
    }
    remaining_ = requested_;
    receiveCompletion_ = handler;
    webSocket_->receive(receiveBuffers_.data(), receiveBuffers_.size(),
                        makeDelegate<&WebSocketAdapter::onWebSocketReceived>(this));
}

void WebSocketAdapter::onWebSocketReceived(size_t bytes, websocket::MessageType, bool, int error,
                                           bool closed) {
    if (!receiveCompletion_) {
        // Cancelled: gather nothing more into the caller's buffers.
        return;
    }
    if (error != 0 || closed) {
        // The member is cleared before the handler runs, so a handler that starts a new receive
        // keeps its own completion; clearing afterwards would erase it.
        const ReceiveHandler completion = std::exchange(receiveCompletion_, ReceiveHandler());
        if (completion) {
            // The count is 0 even if earlier frames already filled part of the buffers.
            completion(0, error, closed);
        }
        return;
    }
    // The min keeps the unsigned count from wrapping below zero.
    remaining_ -= std::min(bytes, remaining_);
    if (remaining_ != 0 && completeFill_) {
        // Skips what was just filled so that the next read continues behind it. With buffers of 3
        // and 7 bytes and 4 received, the first is passed, the second starts 1 byte further on
        // with 6 left, and remaining_ is 6 as well.
        size_t advance = bytes;
        while (advance > 0 && bufferIndex_ < receiveBuffers_.size()) {
            MutableBuffer& buffer = receiveBuffers_[bufferIndex_];
            if (advance >= buffer.size) {
                advance -= buffer.size;
                ++bufferIndex_;
            } else {
                buffer.data = static_cast<uint8_t*>(buffer.data) + advance;
                buffer.size -= advance;
                advance = 0;
            }
        }
        webSocket_->receive(receiveBuffers_.data() + bufferIndex_,
                            receiveBuffers_.size() - bufferIndex_,
                            makeDelegate<&WebSocketAdapter::onWebSocketReceived>(this));
        return;
    }
    const ReceiveHandler completion = std::exchange(receiveCompletion_, ReceiveHandler());
    if (completion) {
        completion(requested_ - remaining_, 0, false);
    }
}

void WebSocketAdapter::receiveFrom(const MutableBuffer*, size_t, const ReceiveFromHandler&) {
    throw std::logic_error("receiveFrom not supported for WebSockets");
}

// Options cannot be served without a socket, so this throws where the address getters return a
// default SocketAddress.
std::shared_ptr<AsyncSocket> WebSocketAdapter::attachedSocket() {
    std::shared_ptr<AsyncSocket> socket = webSocket_->baseSocket();
    if (!socket) {
        throw std::logic_error("Socket not attached");
    }
    return socket;
}

void WebSocketAdapter::setSockOpt(int level, int name, const void* value, size_t length) {
    attachedSocket()->setSockOpt(level, name, value, length);
}

size_t WebSocketAdapter::getSockOpt(int level, int name, void* value, size_t length) {
    return attachedSocket()->getSockOpt(level, name, value, length);
}

SocketAddress WebSocketAdapter::localAddress() {
    const std::shared_ptr<AsyncSocket> socket = webSocket_->baseSocket();
    return socket ? socket->localAddress() : SocketAddress();
}

SocketAddress WebSocketAdapter::remoteAddress() {
    const std::shared_ptr<AsyncSocket> socket = webSocket_->baseSocket();
    return socket ? socket->remoteAddress() : SocketAddress();
}

SocketAddress WebSocketAdapter::transportAddress() {
    const std::shared_ptr<AsyncSocket> socket = webSocket_->baseSocket();
    return socket ? socket->transportAddress() : SocketAddress();
}

void WebSocketAdapter::cancel() {
    if (const std::shared_ptr<AsyncSocket> socket = webSocket_->baseSocket()) {
        socket->cancel();
    }
    // Done even when there is no socket, so a completion that still arrives finds no handler and
    // returns early.
    receiveCompletion_ = ReceiveHandler();
}

void WebSocketAdapter::attach(std::shared_ptr<void> object) {
    if (const std::shared_ptr<AsyncSocket> socket = webSocket_->baseSocket()) {
        socket->attach(std::move(object));
    }
}

}  // namespace quorvel
