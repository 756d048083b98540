#pragma once

#include <memory>
#include <vector>

#include "foundation/net/async_socket.h"
#include "http/websocket/websocket.h"

namespace quorvel {

// An open WebSocket seen as a connected stream socket: each send is one binary
// message of one frame; receive reads the payload of incoming data messages as one
// byte stream, whatever their boundaries and types. Addresses, options, cancel and
// attach go to the WebSocket's base socket; bind, connect and the datagram
// operations throw std::logic_error.
//
// Reactor thread only, no lock. A close or failure of the connection completes a
// pending receive with (0, error, true), a receive on a closed connection with
// (0, NotConnected, false). After cancel() no receive completion is delivered.
class WebSocketAdapter : public AsyncSocket {
public:
    explicit WebSocketAdapter(std::shared_ptr<WebSocket> webSocket);

    void bind(const SocketAddress& address) override;
    void connect(const SocketAddress& address, const ConnectHandler& handler) override;
    void send(const ConstBuffer* buffers, size_t count, const SendHandler& handler) override;
    void sendTo(const SocketAddress& address, const ConstBuffer* buffers, size_t count) override;
    void receive(const MutableBuffer* buffers, size_t count, bool completeFill,
                 const ReceiveHandler& handler) override;
    void receiveFrom(const MutableBuffer* buffers, size_t count,
                     const ReceiveFromHandler& handler) override;
    void setSockOpt(int level, int name, const void* value, size_t length) override;
    size_t getSockOpt(int level, int name, void* value, size_t length) override;
    SocketAddress localAddress() override;
    SocketAddress remoteAddress() override;
    SocketAddress transportAddress() override;
    void cancel() override;
    void attach(std::shared_ptr<void> object) override;

private:
    void onWebSocketReceived(size_t bytes, websocket::MessageType type, bool endOfMessage,
                             int error, bool closed);
    std::shared_ptr<AsyncSocket> attachedSocket();

    std::shared_ptr<WebSocket> webSocket_;
    ReceiveHandler receiveCompletion_;
    std::vector<MutableBuffer> receiveBuffers_;
    size_t bufferIndex_ = 0;
    bool completeFill_ = false;
    size_t requested_ = 0;
    size_t remaining_ = 0;
};

}  // namespace quorvel
