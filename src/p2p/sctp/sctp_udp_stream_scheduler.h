#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "foundation/base/async_handle.h"
#include "foundation/base/delegate.h"
#include "foundation/net/async_socket.h"

namespace quorvel {

class Reactor;
class SctpUdpSocket;
class SctpUdpStreamSocket;

// Splits one accepted SCTP association into one socket per stream. It reads every
// message, creates a stream socket the first time a stream id is seen and hands it
// to the new-stream callback, and puts each chunk read into the ring of the
// stream it came on. Sends of all stream sockets leave through the association one
// message at a time, in the order they were queued. Reactor thread only.
//
// Flow control: a read is only issued while every stream's ring has room for a
// whole chunk, so a reader that falls behind pushes back on the association (its
// receive window fills) instead of losing data. When the association ends (the
// peer closed it, it failed, or the link went down) the reading stops and every
// stream socket reports end of stream once its ring is empty.
class SctpUdpStreamScheduler {
public:
    using NewStreamHandler = Delegate<void(const std::shared_ptr<AsyncSocket>& socket)>;

    // One read of the association; each chunk belongs to one message, hence to
    // one stream.
    static constexpr size_t kChunkLength = 1280;
    // The streams one association may open; a peer opening more is cut off.
    static constexpr size_t kMaxStreams = 256;
    // The payload protocol identifier of every message sent.
    static constexpr uint32_t kPayloadProtocolId = 53;

    // Sets the association's options (default send information, explicit end of
    // record, receive information) and starts reading. Throws SocketError when an
    // option is refused.
    SctpUdpStreamScheduler(std::shared_ptr<Reactor> reactor,
                           std::shared_ptr<SctpUdpSocket> association, NewStreamHandler newStream);
    SctpUdpStreamScheduler(const SctpUdpStreamScheduler&) = delete;
    SctpUdpStreamScheduler& operator=(const SctpUdpStreamScheduler&) = delete;
    ~SctpUdpStreamScheduler();

    // Queues one message on a stream; the descriptors are copied, the bytes must
    // stay valid until the handler has run.
    void enqueue(uint16_t streamId, const ConstBuffer* buffers, size_t count,
                 const AsyncSocket::SendHandler& handler);
    // A stream socket has taken bytes out of its ring.
    void onRingDrained();
    // The link under the association went down.
    void onLinkDown();

private:
    enum class ReadState { Reading, Paused, Ended };
    enum class SendState { Idle, Posted, Sending };

    struct SendEntry {
        uint16_t streamId = 0;
        std::vector<ConstBuffer> buffers;
        AsyncSocket::SendHandler handler;
    };

    static const char* nameOf(ReadState state);
    void setOptions();
    void readNext();
    void onRead(size_t bytes, int error, bool endOfStream);
    SctpUdpStreamSocket* streamFor(uint16_t streamId);
    void end(int error);
    void postSend();
    void sendStep();
    void onSent(size_t bytes, int error);

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<SctpUdpSocket> association_;
    std::map<uint16_t, std::shared_ptr<SctpUdpStreamSocket>> streams_;
    std::array<uint8_t, kChunkLength> chunk_{};
    NewStreamHandler newStream_;
    ReadState readState_ = ReadState::Reading;
    SendState sendState_ = SendState::Idle;
    std::deque<SendEntry> queue_;
    AsyncHandle handle_;
};

}  // namespace quorvel
