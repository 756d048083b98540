#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "foundation/net/asio_socket.h"

namespace quorvel {

class AsioListener;

// A TCP socket on the reactor. send writes every byte; receive with completeFill
// reads until every region is full. The peer's orderly close comes as endOfStream
// with error 0, with the bytes that arrived before it; errors are errno values.
class AsioStreamSocket : public AsioSocket<boost::asio::ip::tcp> {
public:
    // Opens a TCP socket of family 2 or 23.
    AsioStreamSocket(std::shared_ptr<AsioReactor> reactor, int family);
    // Not open yet: for accept, or for connect to open.
    explicit AsioStreamSocket(std::shared_ptr<AsioReactor> reactor);
    // Takes over an accepted connection.
    AsioStreamSocket(std::shared_ptr<AsioReactor> reactor, NativeSocket&& accepted);

    void send(const ConstBuffer* buffers, size_t count, const SendHandler& handler) override;
    // Throws std::logic_error "sendTo not supported by stream sockets".
    void sendTo(const SocketAddress& address, const ConstBuffer* buffers, size_t count) override;
    void receive(const MutableBuffer* buffers, size_t count, bool completeFill,
                 const ReceiveHandler& handler) override;
    // Throws std::logic_error "receiveFrom not supported by stream sockets".
    void receiveFrom(const MutableBuffer* buffers, size_t count,
                     const ReceiveFromHandler& handler) override;
};

}  // namespace quorvel
