/*
 * Starts UDP operations on the inherited socket and reports their results under the reactor lock.
 * An asynchronous call records its buffers in state_, and its completion holds its own copy of
 * state_, clears the busy flag, and calls the caller's handler only if deliverable agrees. sendTo
 * stands apart: it is synchronous, has no handler and reports nothing.
 */
#include "foundation/net/asio_datagram_socket.h"

#include "foundation/net/asio_error.h"
#include "foundation/reactor/scoped_reactor_lock.h"

namespace quorvel {

AsioDatagramSocket::AsioDatagramSocket(std::shared_ptr<AsioReactor> reactor, int family)
    : AsioSocket(std::move(reactor), family) {
    // Lets the synchronous send_to in sendTo return with an error when the system has no room,
    // instead of blocking the calling thread.
    socket_->non_blocking(true);
}

void AsioDatagramSocket::send(const ConstBuffer* buffers, size_t count,
                              const SendHandler& handler) {
    beginSend(buffers, count);
    socket_->async_send(BufferList(state_->sendBuffers),
                        [reactor = reactor_.get(), state = state_, handler](
                            const boost::system::error_code& error, size_t bytes) {
                            ScopedReactorLock lock(*reactor);
                            // Cleared before the handler runs, so the handler finds no send
                            // outstanding and can start the next one.
                            state->sending = false;
                            if (state->deliverable(error)) {
                                handler(bytes, toSocketError(error));
                            }
                        });
}

void AsioDatagramSocket::sendTo(const SocketAddress& address, const ConstBuffer* buffers,
                                size_t count) {
    Endpoint endpoint;
    // An address that does not convert to an endpoint drops the datagram silently.
    if (!toEndpoint(address, endpoint)) {
        return;
    }
    // Clearing keeps the vector's capacity, so repeated sends need not allocate.
    datagram_.clear();
    for (size_t i = 0; i < count; ++i) {
        datagram_.emplace_back(buffers[i].data, buffers[i].size);
    }
    boost::system::error_code ignored;
    // The error_code overload keeps a failed send from throwing.
    socket_->send_to(BufferList(datagram_), endpoint, 0, ignored);
}

void AsioDatagramSocket::receive(const MutableBuffer* buffers, size_t count, bool,
                                 const ReceiveHandler& handler) {
    beginReceive(buffers, count);
    socket_->async_receive(BufferList(state_->receiveBuffers),
                           [reactor = reactor_.get(), state = state_, handler](
                               const boost::system::error_code& error, size_t bytes) {
                               ScopedReactorLock lock(*reactor);
                               state->receiving = false;
                               if (state->deliverable(error)) {
                                   handler(bytes, toSocketError(error), false);
                               }
                           });
}

void AsioDatagramSocket::receiveFrom(const MutableBuffer* buffers, size_t count,
                                     const ReceiveFromHandler& handler) {
    beginReceive(buffers, count);
    // Asio writes the sender here at completion, so the endpoint must outlive this call; the pool
    // in the shared state provides that.
    Endpoint* sender = state_->endpointPool.construct();
    socket_->async_receive_from(BufferList(state_->receiveBuffers), *sender,
                                [reactor = reactor_.get(), state = state_, handler, sender](
                                    const boost::system::error_code& error, size_t bytes) {
                                    ScopedReactorLock lock(*reactor);
                                    state->receiving = false;
                                    // An error that still delivered bytes keeps its sender.
                                    const SocketAddress from = error && bytes == 0
                                                                   ? SocketAddress()
                                                                   : fromEndpoint(*sender);
                                    // Released after the address is copied out and before the
                                    // deliverable test, so it goes back to the pool even when the
                                    // handler is not called.
                                    state->endpointPool.destroy(sender);
                                    if (state->deliverable(error)) {
                                        handler(from, bytes, toSocketError(error));
                                    }
                                });
}

}  // namespace quorvel
