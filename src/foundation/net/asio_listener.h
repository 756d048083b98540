#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/pool/object_pool.hpp>

#include "foundation/net/async_listener.h"
#include "foundation/reactor/asio_reactor.h"

namespace quorvel {

// A TCP listener on the reactor. Accepted sockets are AsioStreamSockets. After the
// listener is destroyed no accept completes; destruction closes the acceptor at once.
class AsioListener : public AsyncListener {
public:
    // Opens the acceptor's socket of family 2 or 23.
    AsioListener(std::shared_ptr<AsioReactor> reactor, int family);
    ~AsioListener() override;

    // Throws SocketBindError, which names the address and is a SocketError.
    void bind(const SocketAddress& address) override;
    // Throws SocketError with the system's text for "listen".
    void listen(int backlog) override;
    void accept(const AcceptHandler& handler) override;
    void setSockOpt(int level, int name, const void* value, size_t length) override;
    size_t getSockOpt(int level, int name, void* value, size_t length) override;

private:
    struct ListenerState {
        AsioListener* owner = nullptr;
        boost::object_pool<boost::asio::ip::tcp::endpoint> endpointPool{32};
    };

    std::shared_ptr<AsioReactor> reactor_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<ListenerState> state_;
};

}  // namespace quorvel
