#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/base/async_handle.h"
#include "foundation/buffers/socket_buffer.h"
#include "foundation/net/async_socket.h"

namespace quorvel {

class Reactor;
class SctpUdpStreamScheduler;

// One SCTP stream of an association accepted by a listener, as a socket: it only
// sends and receives. Sends queue on the scheduler, which sends the messages of
// all its streams through the association one at a time; received bytes wait in a
// ring of its own until the application takes them. Reactor thread only.
//
// The scheduler owns its stream sockets; one the application still holds after
// its scheduler has gone (a new association took over, or the listener was
// destroyed) completes its pending and later operations with the link-lost error.
class SctpUdpStreamSocket : public AsyncSocket {
public:
    // The bytes of one stream the application has not received yet.
    static constexpr size_t kRingCapacity = 25600;

    SctpUdpStreamSocket(std::shared_ptr<Reactor> reactor, SctpUdpStreamScheduler* scheduler,
                        AsyncStub schedulerAlive, uint16_t streamId);
    SctpUdpStreamSocket(const SctpUdpStreamSocket&) = delete;
    SctpUdpStreamSocket& operator=(const SctpUdpStreamSocket&) = delete;

    void bind(const SocketAddress& address) override;
    void connect(const SocketAddress& address, const ConnectHandler& handler) override;
    // The whole list goes as one message on this socket's stream.
    void send(const ConstBuffer* buffers, size_t count, const SendHandler& handler) override;
    void sendTo(const SocketAddress& address, const ConstBuffer* buffers, size_t count) override;
    // Completes with what has arrived, up to the buffers' total (all of it with
    // completeFill), or with end of stream once the association has closed and
    // everything before the close was taken.
    void receive(const MutableBuffer* buffers, size_t count, bool completeFill,
                 const ReceiveHandler& handler) override;
    void receiveFrom(const MutableBuffer* buffers, size_t count,
                     const ReceiveFromHandler& handler) override;
    void setSockOpt(int level, int name, const void* value, size_t length) override;
    size_t getSockOpt(int level, int name, void* value, size_t length) override;
    SocketAddress localAddress() override { return SocketAddress(); }
    SocketAddress remoteAddress() override { return SocketAddress(); }
    SocketAddress transportAddress() override { return SocketAddress(); }
    void cancel() override;
    void attach(std::shared_ptr<void> object) override;

    uint16_t streamId() const { return streamId_; }

    // For the scheduler. Room left in the ring; ingest never takes more.
    size_t freeSpace() const { return static_cast<size_t>(ring_.freeSpace()); }
    void ingest(const void* data, size_t length);
    // The association has closed with this error (0 when the peer closed it): once
    // the ring is empty, receives complete with end of stream.
    void endStream(int error);
    // The scheduler is going: what is pending completes with the link-lost error.
    void detach();

private:
    enum class StreamState { Open, Ended };

    struct ReceiveOperation {
        std::vector<MutableBuffer> buffers;
        size_t received = 0;
        size_t total = 0;
        bool completeFill = false;
        ReceiveHandler handler;
    };

    bool hasScheduler() const { return scheduler_ != nullptr && schedulerAlive_.canCall(); }
    void postDelivery();
    void deliver();
    void onSent(size_t bytes, int error);

    std::shared_ptr<Reactor> reactor_;
    SctpUdpStreamScheduler* scheduler_;
    AsyncStub schedulerAlive_;
    uint16_t streamId_;
    SocketBuffer ring_{kRingCapacity};
    StreamState state_ = StreamState::Open;
    int endError_ = 0;
    ReceiveOperation receive_;
    bool sendPending_ = false;
    SendHandler sendHandler_;
    // Messages queued before a cancel whose completions are still to come; they
    // must not complete a later send.
    size_t abandonedSends_ = 0;
    std::vector<std::shared_ptr<void>> attached_;
    AsyncHandle handle_;
};

}  // namespace quorvel
