/*
 * Sends and receives byte streams over the shared TCP socket base. Each transfer first records its
 * buffers through the base, which throws if one of the same kind is still outstanding, and then
 * starts a boost.asio operation whose completion clears the flag and reports to the handler. Calls
 * that name a peer address throw, as a stream has a single fixed peer.
 */
#include "foundation/net/asio_stream_socket.h"

#include <stdexcept>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "foundation/net/asio_error.h"
#include "foundation/reactor/scoped_reactor_lock.h"

namespace quorvel {

AsioStreamSocket::AsioStreamSocket(std::shared_ptr<AsioReactor> reactor, int family)
    : AsioSocket(std::move(reactor), family) {}

// Leaves the socket unopened, so connect picks the family.
AsioStreamSocket::AsioStreamSocket(std::shared_ptr<AsioReactor> reactor)
    : AsioSocket(std::move(reactor), 0) {}

AsioStreamSocket::AsioStreamSocket(std::shared_ptr<AsioReactor> reactor, NativeSocket&& accepted)
    : AsioSocket(std::move(reactor), std::move(accepted)) {}

void AsioStreamSocket::send(const ConstBuffer* buffers, size_t count, const SendHandler& handler) {
    beginSend(buffers, count);
    // async_write goes on until every buffer is written or an error occurs, so a byte count below
    // the total comes with an error.
    boost::asio::async_write(*socket_, BufferList(state_->sendBuffers),
                             [reactor = reactor_.get(), state = state_, handler](
                                 const boost::system::error_code& error, size_t bytes) {
                                 ScopedReactorLock lock(*reactor);
                                 // Cleared before the handler runs so that the handler may start
                                 // the next send. After a cancel this touches only the old state,
                                 // not the flag of a newer send.
                                 state->sending = false;
                                 if (state->deliverable(error)) {
                                     handler(bytes, toSocketError(error));
                                 }
                             });
}

void AsioStreamSocket::sendTo(const SocketAddress&, const ConstBuffer*, size_t) {
    throw std::logic_error("sendTo not supported by stream sockets");
}

void AsioStreamSocket::receive(const MutableBuffer* buffers, size_t count, bool completeFill,
                               const ReceiveHandler& handler) {
    beginReceive(buffers, count);
    auto complete = [reactor = reactor_.get(), state = state_, handler](
                        const boost::system::error_code& error, size_t bytes) {
        ScopedReactorLock lock(*reactor);
        state->receiving = false;
        if (state->deliverable(error)) {
            handler(bytes, toSocketError(error), error == boost::asio::error::eof);
        }
    };
    // With 8 bytes of room and a peer that sends 5 and closes, a complete fill reports 5 bytes,
    // error 0 and end of stream. Otherwise the first data completes the call, and the close shows
    // up in a later receive with 0 bytes.
    if (completeFill) {
        boost::asio::async_read(*socket_, BufferList(state_->receiveBuffers), complete);
    } else {
        socket_->async_read_some(BufferList(state_->receiveBuffers), complete);
    }
}

void AsioStreamSocket::receiveFrom(const MutableBuffer*, size_t, const ReceiveFromHandler&) {
    throw std::logic_error("receiveFrom not supported by stream sockets");
}

}  // namespace quorvel
