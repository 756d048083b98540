#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/base/async_handle.h"
#include "foundation/net/async_socket.h"

struct socket;

namespace quorvel {

class Reactor;
class SctpUdpOutput;

// An AsyncSocket over one usrsctp AF_CONN stream socket: one SCTP association on a
// peer-to-peer link, addressed by the link's registry handle. Every operation stores
// its request; the work is done in steps posted to the reactor whenever the library
// signals the socket, so completions never run inside the call that started them.
// A receive without completeFill also completes at the end of each message, so
// what one completion holds belongs to one SCTP stream.
// Reactor thread only (or under the reactor lock). After destruction nothing more
// is delivered; the library closes the association gracefully.
class SctpUdpSocket : public AsyncSocket {
public:
    using PeekHandler = Delegate<void(uint16_t streamId, int error, bool endOfStream)>;

    // The payload protocol identifier every message carries.
    static constexpr uint32_t kPayloadProtocolId = 53;

    // Opens the library socket; throws SocketError when the library refuses.
    SctpUdpSocket(std::shared_ptr<Reactor> reactor, uint32_t connData,
                  std::shared_ptr<SctpUdpOutput> link);
    // Takes over a socket the library accepted on a listening socket of this
    // connData; it has no link.
    SctpUdpSocket(std::shared_ptr<Reactor> reactor, struct socket* accepted, uint32_t connData);
    SctpUdpSocket(const SctpUdpSocket&) = delete;
    SctpUdpSocket& operator=(const SctpUdpSocket&) = delete;
    ~SctpUdpSocket() override;

    void bind(const SocketAddress& address) override;
    void connect(const SocketAddress& address, const ConnectHandler& handler) override;
    void send(const ConstBuffer* buffers, size_t count, const SendHandler& handler) override;
    void sendTo(const SocketAddress& address, const ConstBuffer* buffers, size_t count) override;
    void receive(const MutableBuffer* buffers, size_t count, bool completeFill,
                 const ReceiveHandler& handler) override;
    void receiveFrom(const MutableBuffer* buffers, size_t count,
                     const ReceiveFromHandler& handler) override;
    void setSockOpt(int level, int name, const void* value, size_t length) override;
    size_t getSockOpt(int level, int name, void* value, size_t length) override;
    SocketAddress localAddress() override { return localAddress_; }
    SocketAddress remoteAddress() override;
    SocketAddress transportAddress() override;
    void cancel() override;
    void attach(std::shared_ptr<void> object) override;

    // Sends on the given SCTP stream from now on, then sends.
    void sendOnStream(uint16_t streamId, const ConstBuffer* buffers, size_t count,
                      const SendHandler& handler);
    // The stream of the most recent message read; 65535 before the first.
    uint16_t lastStreamId() const { return lastStreamId_; }
    // Waits for the next message and looks at it without taking it: reports its
    // stream (and stores it as the last stream id); 65535 with the error, or with
    // end of stream when the peer has closed. Completes through the reactor. Throws SocketError
    // (link lost) "peekSid: Link down" once the link is down.
    void peekSid(const PeekHandler& handler);
    // Called by the link when it goes down: closes the library socket and completes
    // every pending operation with the link-lost error, once.
    void onLinkDown();

private:
    enum class ConnectState { Idle, Connecting, Connected };

    // Reset as a whole between operations; the descriptor vector keeps its
    // storage, so a steady stream of operations allocates nothing.
    struct SendOperation {
        std::vector<ConstBuffer> buffers;
        size_t sent = 0;
        int error = 0;
        SendHandler handler;
        void reset() {
            buffers.clear();
            sent = 0;
            error = 0;
            handler = SendHandler();
        }
    };
    struct ReceiveOperation {
        std::vector<MutableBuffer> buffers;
        size_t received = 0;
        bool completeFill = false;
        int error = 0;
        bool endOfStream = false;
        ReceiveHandler handler;
        void reset() {
            buffers.clear();
            received = 0;
            completeFill = false;
            error = 0;
            endOfStream = false;
            handler = ReceiveHandler();
        }
    };

    void setUp();
    static void upcall(struct socket* librarySocket, void* self, int flags);
    void postEvent();
    void onEvent();
    void checkConnect();
    void completeConnect(bool connected);
    void sendStep();
    void completeSend();
    void receiveStep();
    void completeReceive();
    void peekStep();
    void closeLibrarySocket();
    void requireOpen(const char* operation) const;

    std::shared_ptr<Reactor> reactor_;
    struct socket* socket_ = nullptr;
    uint32_t connData_ = 0;
    std::shared_ptr<SctpUdpOutput> link_;
    SocketAddress localAddress_;
    SocketAddress remoteAddress_;
    ConnectState connectState_ = ConnectState::Idle;
    ConnectHandler connectHandler_;
    SendOperation send_;
    uint16_t streamId_ = 0;
    ReceiveOperation receive_;
    PeekHandler peekHandler_;
    uint16_t lastStreamId_ = 0xFFFF;
    std::vector<std::shared_ptr<void>> attached_;
    AsyncHandle handle_;
};

}  // namespace quorvel
