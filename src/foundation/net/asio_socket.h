#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/pool/object_pool.hpp>

#include "foundation/net/async_socket.h"
#include "foundation/reactor/asio_reactor.h"

namespace quorvel {

// A view of a region list kept in a socket's state, handed to boost.asio as its
// buffer sequence; copying it copies two pointers, never the list.
template <typename Buffer>
class BufferList {
public:
    using value_type = Buffer;
    using const_iterator = const Buffer*;
    explicit BufferList(const std::vector<Buffer>& buffers)
        : begin_(buffers.data()), end_(buffers.data() + buffers.size()) {}
    const Buffer* begin() const { return begin_; }
    const Buffer* end() const { return end_; }

private:
    const Buffer* begin_;
    const Buffer* end_;
};

// The system address inside `address` as a boost.asio endpoint; false for an
// address that cannot be one (empty, or longer than an IP endpoint).
template <typename Endpoint>
bool toEndpoint(const SocketAddress& address, Endpoint& endpoint) {
    const int length = address.length();
    if (length <= 0 || static_cast<size_t>(length) > endpoint.capacity()) {
        return false;
    }
    std::memcpy(endpoint.data(), address.sockAddr(), static_cast<size_t>(length));
    return true;
}

// Option calls with engine numbers; failures throw SocketError(-1, "setsockopt
// failed" or "getsockopt failed").
void setSocketOption(int descriptor, int level, int name, const void* value, size_t length);
size_t getSocketOption(int descriptor, int level, int name, void* value, size_t length);

// The common part of the TCP and UDP sockets over the reactor's io_context.
//
// Completions hold the reactor by plain pointer: they only ever run inside its own
// io_context, and a strong reference from a queued completion would keep the
// reactor (and so the queue itself) alive for ever once the loop has stopped.
//
// Everything a pending operation needs lives in a SocketState that the operation's
// completion shares. The state's owner, read and cleared only under the reactor
// lock, says whether the completion may still reach the caller: cancel() moves the
// owner to a fresh state, destruction clears it, and a completion whose state has
// lost its owner is dropped. The descriptor belongs to the states, so it stays
// valid for completions still queued, but destruction closes it at once.
template <typename Protocol>
class AsioSocket : public AsyncSocket {
public:
    using NativeSocket = typename Protocol::socket;
    using Endpoint = typename Protocol::endpoint;

    // Takes the reactor lock, clears the owner and closes the descriptor; pending
    // completions are dropped and attached objects live until they have ended.
    ~AsioSocket() override;

    // Throws SocketBindError (EBADF when the socket is not open).
    void bind(const SocketAddress& address) override;
    // Opens the socket for the address's family first when it is not open.
    void connect(const SocketAddress& address, const ConnectHandler& handler) override;
    void setSockOpt(int level, int name, const void* value, size_t length) override;
    size_t getSockOpt(int level, int name, void* value, size_t length) override;
    SocketAddress localAddress() override;
    SocketAddress remoteAddress() override;
    SocketAddress transportAddress() override { return remoteAddress(); }
    void cancel() override;
    void attach(std::shared_ptr<void> object) override;

protected:
    struct SocketState {
        AsioSocket* owner = nullptr;
        std::shared_ptr<NativeSocket> socket;
        std::vector<boost::asio::const_buffer> sendBuffers;
        std::vector<boost::asio::mutable_buffer> receiveBuffers;
        boost::object_pool<Endpoint> endpointPool{32};
        std::vector<std::shared_ptr<void>> attached;
        std::shared_ptr<SocketState> successor;
        bool sending = false;
        bool receiving = false;

        // Whether a completion that ended with `error` goes to the caller.
        bool deliverable(const boost::system::error_code& error) const {
            return owner != nullptr && error != boost::asio::error::operation_aborted;
        }
    };

    // Opens a socket of `family` (2 or 23) when `family` is not 0.
    AsioSocket(std::shared_ptr<AsioReactor> reactor, int family);
    // Takes over a socket that is already open (an accepted connection).
    AsioSocket(std::shared_ptr<AsioReactor> reactor, NativeSocket&& open);

    void open(int family);
    // Copies the list into the state; throws std::logic_error while a send is
    // outstanding.
    void beginSend(const ConstBuffer* buffers, size_t count);
    void beginReceive(const MutableBuffer* buffers, size_t count);
    static SocketAddress fromEndpoint(const Endpoint& endpoint);

    std::shared_ptr<AsioReactor> reactor_;
    std::shared_ptr<SocketState> state_;
    NativeSocket* socket_;
};

}  // namespace quorvel
