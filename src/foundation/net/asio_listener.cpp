/*
 * Listens for TCP connections on the reactor and hands each accepted one to a handler as a stream
 * socket. bind and listen report failure by exception, accept through its handler. A pending
 * accept shares the listener's state instead of the listener itself, and the destructor clears
 * that state's owner under the reactor lock, which the completion also takes before it looks.
 */
#include "foundation/net/asio_listener.h"

#include <boost/system/system_error.hpp>

#include "foundation/log/logger.h"
#include "foundation/net/asio_error.h"
#include "foundation/net/asio_stream_socket.h"
#include "foundation/net/socket_error.h"
#include "foundation/reactor/scoped_reactor_lock.h"
#include "platform/net/socket_numbers.h"

namespace quorvel {
namespace {

const Logger logger("asiolistener");

void traceCloseOnExec() {
    logf(logger, log::Debug, "Success setting FD_CLOEXEC");
}

// The error library's text for the failed call, such as "listen: Address in use".
SocketError callError(const boost::system::error_code& error, const char* call) {
    return SocketError(static_cast<unsigned>(toSocketError(error)),
                       boost::system::system_error(error, call).what());
}

}  // namespace

AsioListener::AsioListener(std::shared_ptr<AsioReactor> reactor, int family)
    : reactor_(std::move(reactor)),
      acceptor_(reactor_->ioContext()),
      state_(std::make_shared<ListenerState>()) {
    state_->owner = this;
    // This overload throws boost's own system_error, so a failed open leaves the constructor as
    // that type and not as SocketError.
    acceptor_.open(family == inet::IPv6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4());
    netplatform::setCloseOnExec(acceptor_.native_handle());
}

AsioListener::~AsioListener() {
    // A completion runs its handler under this lock, so the owner cannot vanish between its check
    // and its use.
    ScopedReactorLock lock(*reactor_);
    state_->owner = nullptr;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

void AsioListener::bind(const SocketAddress& address) {
    boost::asio::ip::tcp::endpoint endpoint;
    // Starting from invalid_argument sends an address that toEndpoint refuses down the same throw
    // as a system failure: an empty address gives EINVAL.
    boost::system::error_code error = boost::asio::error::invalid_argument;
    if (toEndpoint(address, endpoint)) {
        error.clear();
        acceptor_.bind(endpoint, error);
    }
    if (error) {
        throw SocketBindError(static_cast<unsigned>(toSocketError(error)), address);
    }
    traceCloseOnExec();
}

void AsioListener::listen(int backlog) {
    boost::system::error_code error;
    acceptor_.listen(backlog, error);
    if (error) {
        throw callError(error, "listen");
    }
    traceCloseOnExec();
}

void AsioListener::accept(const AcceptHandler& handler) {
    // The pending accept holds only a bare native socket and the listener's state,
    // never the reactor: the stream socket is made when the connection arrives.
    auto native = std::make_shared<boost::asio::ip::tcp::socket>(reactor_->ioContext());
    // boost.asio writes the peer's address here when the accept completes, so the endpoint must
    // outlive this call; the shared state's pool keeps it.
    auto* peer = state_->endpointPool.construct();
    acceptor_.async_accept(
        *native, *peer,
        [reactor = reactor_.get(), state = state_, native, peer,
         handler](const boost::system::error_code& error) {
            ScopedReactorLock lock(*reactor);
            const SocketAddress from(peer->data(), peer->size());
            // The endpoint goes back to the pool before the owner check, so the early returns
            // release it too, and `from` has to be built before that.
            state->endpointPool.destroy(peer);
            if (state->owner == nullptr) {
                return;
            }
            if (error) {
                handler(SocketAddress(), nullptr, toSocketError(error));
                return;
            }
            netplatform::setCloseOnExec(native->native_handle());
            handler(from,
                    std::make_shared<AsioStreamSocket>(state->owner->reactor_, std::move(*native)),
                    0);
        });
}

void AsioListener::setSockOpt(int level, int name, const void* value, size_t length) {
    setSocketOption(acceptor_.native_handle(), level, name, value, length);
    traceCloseOnExec();
}

size_t AsioListener::getSockOpt(int level, int name, void* value, size_t length) {
    return getSocketOption(acceptor_.native_handle(), level, name, value, length);
}

}  // namespace quorvel
