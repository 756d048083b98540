#pragma once

#include <cstddef>
#include <memory>

#include "foundation/base/buffer_regions.h"
#include "foundation/base/delegate.h"
#include "foundation/net/socket_address.h"
#include "platform/net/socket_numbers.h"

namespace quorvel {

namespace inet {
enum SocketType { Stream = 1, Datagram = 2 };
}  // namespace inet

// One connection or one datagram endpoint.
//
// Callers run on the reactor thread or hold the reactor lock. Completions run on
// the reactor thread under the reactor lock, never inside the call that started
// the operation, at most once each, and never after cancel() or destruction. The
// region list is copied when an operation starts; the bytes are not, and must stay
// valid until the completion has run or, after cancel or destruction, for as long
// as the socket can still write into them (tie their owner to the socket with
// attach()). A stream socket has at most one send and one receive outstanding.
//
// Error codes are the failing layer's own: errno for plain sockets, 0 for success.
class AsyncSocket {
public:
    using ConnectHandler = Delegate<void(bool)>;
    using SendHandler = Delegate<void(size_t bytes, int error)>;
    using ReceiveHandler = Delegate<void(size_t bytes, int error, bool endOfStream)>;
    using ReceiveFromHandler = Delegate<void(const SocketAddress& from, size_t bytes, int error)>;

    virtual ~AsyncSocket() = default;

    // Throws SocketBindError on failure.
    virtual void bind(const SocketAddress& address) = 0;
    // True once connected (for a datagram socket: once the peer is fixed).
    virtual void connect(const SocketAddress& address, const ConnectHandler& handler) = 0;
    // Sends the whole list; the completion gets the bytes written (before an error,
    // when one occurs) and the error.
    virtual void send(const ConstBuffer* buffers, size_t count, const SendHandler& handler) = 0;
    // Datagram sockets: one datagram to `address`, without completion. Stream
    // sockets throw std::logic_error.
    virtual void sendTo(const SocketAddress& address, const ConstBuffer* buffers, size_t count) = 0;
    // With completeFill, completes when every region is full, the stream ends or an
    // error occurs; without, as soon as some bytes are in. Bytes received before an
    // end or an error are counted. endOfStream means the peer closed, with error 0
    // (the close is no failure); test it first.
    virtual void receive(const MutableBuffer* buffers, size_t count, bool completeFill,
                         const ReceiveHandler& handler) = 0;
    // Datagram sockets: one datagram and its sender. Stream sockets throw
    // std::logic_error.
    virtual void receiveFrom(const MutableBuffer* buffers, size_t count,
                             const ReceiveFromHandler& handler) = 0;
    // Options use the engine's numbers (sockopt::). Failure throws SocketError.
    virtual void setSockOpt(int level, int name, const void* value, size_t length) = 0;
    // Returns the bytes the option filled. Failure throws SocketError.
    virtual size_t getSockOpt(int level, int name, void* value, size_t length) = 0;
    // Empty when there is none.
    virtual SocketAddress localAddress() = 0;
    virtual SocketAddress remoteAddress() = 0;
    // The peer as seen on the network path that carries this socket.
    virtual SocketAddress transportAddress() = 0;
    // Aborts every outstanding operation without calling its completion; the socket
    // stays open and usable. Never throws.
    virtual void cancel() = 0;
    // Keeps `object` alive until the socket is destroyed and can no longer deliver
    // a completion or write into a buffer.
    virtual void attach(std::shared_ptr<void> object) = 0;
};

}  // namespace quorvel
