/*
 * Implements what TCP and UDP sockets share: opening, binding, connecting, options, addresses,
 * cancelling and the bookkeeping around a send or receive. Each operation captures the state that
 * is current when it starts, and its completion takes the reactor lock and asks that state whether
 * the result may still be delivered. Cancelling swaps in a new state over the same native socket,
 * so earlier operations lose their owner while later ones work normally. Derived sockets call
 * beginSend or beginReceive before starting the transfer and clear the matching flag in the
 * completion.
 */
#include "foundation/net/asio_socket.h"

#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "foundation/net/asio_error.h"
#include "foundation/net/socket_error.h"
#include "foundation/reactor/scoped_reactor_lock.h"
#include "platform/net/socket_numbers.h"

namespace quorvel {

void setSocketOption(int descriptor, int level, int name, const void* value, size_t length) {
    if (netplatform::setOption(descriptor, level, name, value, length) < 0) {
        throw SocketError(static_cast<unsigned>(-1), "setsockopt failed");
    }
}

size_t getSocketOption(int descriptor, int level, int name, void* value, size_t length) {
    if (netplatform::getOption(descriptor, level, name, value, length) < 0) {
        throw SocketError(static_cast<unsigned>(-1), "getsockopt failed");
    }
    return length;
}

template <typename Protocol>
AsioSocket<Protocol>::AsioSocket(std::shared_ptr<AsioReactor> reactor, int family)
    : reactor_(std::move(reactor)), state_(std::make_shared<SocketState>()) {
    state_->owner = this;
    state_->socket = std::make_shared<NativeSocket>(reactor_->ioContext());
    socket_ = state_->socket.get();
    // Family 0 leaves the socket closed; connect then opens it for the family of the address it is
    // given.
    if (family != 0) {
        open(family);
    }
}

template <typename Protocol>
AsioSocket<Protocol>::AsioSocket(std::shared_ptr<AsioReactor> reactor, NativeSocket&& open)
    : reactor_(std::move(reactor)), state_(std::make_shared<SocketState>()) {
    state_->owner = this;
    state_->socket = std::make_shared<NativeSocket>(std::move(open));
    socket_ = state_->socket.get();
}

template <typename Protocol>
AsioSocket<Protocol>::~AsioSocket() {
    ScopedReactorLock lock(*reactor_);
    state_->owner = nullptr;
    boost::system::error_code ignored;
    // Queued completions may still share the native socket, so it is closed explicitly instead of
    // when the last state goes. The error overload keeps the destructor from throwing.
    socket_->close(ignored);
}

template <typename Protocol>
void AsioSocket<Protocol>::open(int family) {
    socket_->open(family == inet::IPv6 ? Protocol::v6() : Protocol::v4());
    netplatform::setCloseOnExec(socket_->native_handle());
}

template <typename Protocol>
SocketAddress AsioSocket<Protocol>::fromEndpoint(const Endpoint& endpoint) {
    return SocketAddress(endpoint.data(), endpoint.size());
}

template <typename Protocol>
void AsioSocket<Protocol>::bind(const SocketAddress& address) {
    boost::system::error_code error = boost::asio::error::invalid_argument;
    Endpoint endpoint;
    if (toEndpoint(address, endpoint)) {
        error.clear();
        socket_->bind(endpoint, error);
    }
    if (error) {
        throw SocketBindError(static_cast<unsigned>(toSocketError(error)), address);
    }
}

template <typename Protocol>
void AsioSocket<Protocol>::connect(const SocketAddress& address, const ConnectHandler& handler) {
    if (!socket_->is_open()) {
        open(address.addressType());
    }
    // The state is captured as it is now, so a later cancel silences this connect but not one
    // started afterwards. The handler learns only whether the connect succeeded, not the error.
    auto complete = [reactor = reactor_.get(), state = state_,
                     handler](const boost::system::error_code& error) {
        ScopedReactorLock lock(*reactor);
        if (state->deliverable(error)) {
            handler(!error);
        }
    };
    Endpoint endpoint;
    if (!toEndpoint(address, endpoint)) {
        // The refusal is posted so that the handler does not run inside connect. It passes the
        // same owner check as a real result and, if still wanted, arrives as handler(false).
        boost::asio::post(reactor_->ioContext(),
                          [complete] { complete(boost::asio::error::invalid_argument); });
        return;
    }
    socket_->async_connect(endpoint, complete);
}

template <typename Protocol>
void AsioSocket<Protocol>::setSockOpt(int level, int name, const void* value, size_t length) {
    setSocketOption(socket_->native_handle(), level, name, value, length);
}

template <typename Protocol>
size_t AsioSocket<Protocol>::getSockOpt(int level, int name, void* value, size_t length) {
    return getSocketOption(socket_->native_handle(), level, name, value, length);
}

// A socket that is closed, or has no address to report, yields an empty SocketAddress instead of
// an exception.
template <typename Protocol>
SocketAddress AsioSocket<Protocol>::localAddress() {
    boost::system::error_code error;
    const Endpoint endpoint = socket_->local_endpoint(error);
    return error ? SocketAddress() : fromEndpoint(endpoint);
}

template <typename Protocol>
SocketAddress AsioSocket<Protocol>::remoteAddress() {
    boost::system::error_code error;
    const Endpoint endpoint = socket_->remote_endpoint(error);
    return error ? SocketAddress() : fromEndpoint(endpoint);
}

// The old state keeps its successor, so objects attached before the cancel live
// until the operations started before it have ended. A failing system cancel (the
// socket is not open yet) has nothing to abort, so the socket stays usable.
template <typename Protocol>
void AsioSocket<Protocol>::cancel() {
    ScopedReactorLock lock(*reactor_);
    // The new state starts with both transfer flags false and empty buffer lists, so a send may
    // begin right after cancel while the old one is still ending. The old operation's buffer view
    // points into the old state's list, which stays untouched.
    auto renewed = std::make_shared<SocketState>();
    renewed->owner = this;
    renewed->socket = state_->socket;
    renewed->attached = std::move(state_->attached);
    // After two cancels the first state holds the second, which holds the third, so an object now
    // in the third still outlives operations begun on the first.
    state_->successor = renewed;
    // Must precede the next line, after which state_ is the new state. Clearing the owner also
    // drops completions that had already succeeded and were queued, which the operation_aborted
    // test alone would let through.
    state_->owner = nullptr;
    state_ = std::move(renewed);
    boost::system::error_code ignored;
    socket_->cancel(ignored);
}

template <typename Protocol>
void AsioSocket<Protocol>::attach(std::shared_ptr<void> object) {
    state_->attached.push_back(std::move(object));
}

template <typename Protocol>
void AsioSocket<Protocol>::beginSend(const ConstBuffer* buffers, size_t count) {
    // The check comes before the list is cleared because a running send reads that list through a
    // pointer view. Sending and receiving have separate flags, so one of each may be outstanding
    // together.
    if (state_->sending) {
        throw std::logic_error("A send is already outstanding on this socket");
    }
    state_->sendBuffers.clear();
    for (size_t i = 0; i < count; ++i) {
        // Only the pointer and size are stored, so the caller's bytes must stay valid until the
        // operation ends.
        state_->sendBuffers.emplace_back(buffers[i].data, buffers[i].size);
    }
    state_->sending = true;
}

template <typename Protocol>
void AsioSocket<Protocol>::beginReceive(const MutableBuffer* buffers, size_t count) {
    if (state_->receiving) {
        throw std::logic_error("A receive is already outstanding on this socket");
    }
    state_->receiveBuffers.clear();
    for (size_t i = 0; i < count; ++i) {
        state_->receiveBuffers.emplace_back(buffers[i].data, buffers[i].size);
    }
    state_->receiving = true;
}

// The member definitions are in this source file, so other sources can link only against the
// protocols instantiated here.
template class AsioSocket<boost::asio::ip::tcp>;
template class AsioSocket<boost::asio::ip::udp>;

}  // namespace quorvel
