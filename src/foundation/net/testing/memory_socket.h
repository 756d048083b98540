#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "foundation/base/async_handle.h"
#include "foundation/net/async_socket.h"
#include "foundation/reactor/reactor.h"

namespace quorvel::testing {

// One end of an in-memory stream connection on a reactor: a scripted two-way
// socket for protocol tests. Bytes sent on one end queue at the other (at most
// `capacity` bytes; a send waits for room and may complete in several steps).
// Completions are posted, never run inside the call, and are dropped after
// cancel() or destruction. Reactor thread only.
class MemorySocket : public AsyncSocket {
public:
    struct Shared;

    // Two connected ends; `capacity` bounds each direction's queue.
    static std::pair<std::shared_ptr<MemorySocket>, std::shared_ptr<MemorySocket>> makePair(
        std::shared_ptr<Reactor> reactor, size_t capacity = 64 * 1024);

    ~MemorySocket() override;

    void bind(const SocketAddress&) override {}
    void connect(const SocketAddress&, const ConnectHandler& completion) override;
    void send(const ConstBuffer* buffers, size_t count, const SendHandler& completion) override;
    void sendTo(const SocketAddress&, const ConstBuffer*, size_t) override;
    void receive(const MutableBuffer* buffers, size_t count, bool completeFill,
                 const ReceiveHandler& completion) override;
    void receiveFrom(const MutableBuffer*, size_t, const ReceiveFromHandler&) override;
    void setSockOpt(int, int, const void*, size_t) override {}
    size_t getSockOpt(int, int, void*, size_t) override { return 0; }
    SocketAddress localAddress() override { return {}; }
    SocketAddress remoteAddress() override { return {}; }
    SocketAddress transportAddress() override { return {}; }
    void cancel() override;
    void attach(std::shared_ptr<void> object) override { attached_.push_back(std::move(object)); }

    // The peer sees the end of the stream (end of stream, error 0) after the
    // bytes already queued.
    void closeWrite();
    // The peer's pending and later receives fail with `error`; so do this end's sends.
    void fail(int error);
    // Every byte this end has sent, in order (for checking what went on the wire).
    const std::vector<uint8_t>& sentBytes() const { return sent_; }
    size_t receivesStarted() const { return receivesStarted_; }

private:
    MemorySocket(std::shared_ptr<Reactor> reactor, std::shared_ptr<Shared> shared, int side);
    void pump();
    void schedulePump();

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<Shared> shared_;
    int side_;
    AsyncHandle handle_;
    std::vector<ConstBuffer> sendBuffers_;
    size_t sendDone_ = 0;
    Delegate<void(size_t, int)> sendCompletion_;
    std::vector<MutableBuffer> receiveBuffers_;
    bool completeFill_ = false;
    size_t receiveDone_ = 0;
    Delegate<void(size_t, int, bool)> receiveCompletion_;
    std::vector<std::shared_ptr<void>> attached_;
    std::vector<uint8_t> sent_;
    size_t receivesStarted_ = 0;
    bool pumpPosted_ = false;
};

}  // namespace quorvel::testing
