/*
 * Presents one stream as a socket with at most one send and one receive pending. Received bytes go
 * from ingest into the ring, and deliver, run as a reactor task, copies them into the waiting
 * buffers and calls the handler. Sends go to the scheduler's queue and come back through onSent.
 * Once the stream has ended, deliver first empties the ring and then reports the end.
 */
#include "p2p/sctp/sctp_udp_stream_socket.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/reactor/reactor.h"
#include "p2p/sctp/sctp_udp_stream_scheduler.h"
#include "platform/net/socket_numbers.h"

namespace quorvel {

namespace {

constexpr int kLinkLost = static_cast<int>(sockopt::kErrorLinkLost);

template <typename Buffer>
size_t totalOf(const Buffer* buffers, size_t count) {
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        total += buffers[i].size;
    }
    return total;
}

}  // namespace

SctpUdpStreamSocket::SctpUdpStreamSocket(std::shared_ptr<Reactor> reactor,
                                         SctpUdpStreamScheduler* scheduler,
                                         AsyncStub schedulerAlive, uint16_t streamId)
    : reactor_(std::move(reactor)),
      scheduler_(scheduler),
      schedulerAlive_(std::move(schedulerAlive)),
      streamId_(streamId) {}

// Addressing and option calls throw whatever their arguments are.
void SctpUdpStreamSocket::bind(const SocketAddress&) {
    throw std::logic_error("SctpUdpStreamSocket: bind illegal");
}

void SctpUdpStreamSocket::connect(const SocketAddress&, const ConnectHandler&) {
    throw std::logic_error("SctpUdpStreamSocket: connect illegal");
}

void SctpUdpStreamSocket::send(const ConstBuffer* buffers, size_t count,
                               const SendHandler& handler) {
    if (sendPending_) {
        throw std::logic_error("Unexpected send call");
    }
    if (count == 0 || totalOf(buffers, count) == 0) {
        throw std::invalid_argument("Empty send call");
    }
    sendPending_ = true;
    sendHandler_ = handler;
    // The failure is posted, so the handler does not run before send has returned.
    if (!hasScheduler()) {
        reactor_->post(handle_, [this] { onSent(0, kLinkLost); });
        return;
    }
    scheduler_->enqueue(streamId_, buffers, count,
                        makeDelegate<&SctpUdpStreamSocket::onSent>(this));
}

void SctpUdpStreamSocket::sendTo(const SocketAddress&, const ConstBuffer*, size_t) {
    throw std::logic_error("SctpUdpStreamSocket: sendTo illegal");
}

void SctpUdpStreamSocket::receive(const MutableBuffer* buffers, size_t count, bool completeFill,
                                  const ReceiveHandler& handler) {
    // A non-empty buffer list is what marks a receive as pending, which is also why an empty list
    // is refused below.
    if (!receive_.buffers.empty()) {
        throw std::logic_error("Unexpected recv call");
    }
    const size_t total = totalOf(buffers, count);
    if (count == 0 || total == 0) {
        throw std::invalid_argument("Empty recv call");
    }
    receive_.buffers.assign(buffers, buffers + count);
    receive_.total = total;
    receive_.completeFill = completeFill;
    receive_.handler = handler;
    // The ring may already hold bytes, or the stream may have ended, with no further ingest to
    // come.
    postDelivery();
}

void SctpUdpStreamSocket::receiveFrom(const MutableBuffer*, size_t, const ReceiveFromHandler&) {
    throw std::logic_error("SctpUdpStreamSocket: receiveFrom illegal");
}

void SctpUdpStreamSocket::setSockOpt(int, int, const void*, size_t) {
    throw std::logic_error("SctpUdpStreamSocket: setSockOpt illegal");
}

size_t SctpUdpStreamSocket::getSockOpt(int, int, void*, size_t) {
    throw std::logic_error("SctpUdpStreamSocket: getSockOpt illegal");
}

void SctpUdpStreamSocket::cancel() {
    // A fresh token drops the deliveries already posted. A queued message still
    // goes out (the association carries whole messages), but its completion is
    // swallowed.
    handle_ = AsyncHandle();
    receive_ = ReceiveOperation();
    if (sendPending_) {
        ++abandonedSends_;
        sendPending_ = false;
        sendHandler_ = SendHandler();
    }
}

void SctpUdpStreamSocket::attach(std::shared_ptr<void> object) {
    // Kept until the socket is destroyed; cancel does not release it.
    attached_.push_back(std::move(object));
}

void SctpUdpStreamSocket::ingest(const void* data, size_t length) {
    // The scheduler reads only while each ring has room for a whole chunk, and until that read
    // completes the ring can only drain, so the clamp cuts nothing from its chunks.
    ring_.write(data, static_cast<int>(std::min(length, freeSpace())));
    postDelivery();
}

void SctpUdpStreamSocket::endStream(int error) {
    // The first error stays: if the peer closed with 0 and the scheduler goes later, receives
    // still end with 0 and not with the link-lost error.
    if (state_ == StreamState::Ended) {
        return;
    }
    state_ = StreamState::Ended;
    endError_ = error;
    postDelivery();
}

void SctpUdpStreamSocket::detach() {
    // Cleared first, so that later sends fail through a posted completion and deliver no longer
    // calls the scheduler.
    scheduler_ = nullptr;
    abandonedSends_ = 0;  // their completions can no longer come
    if (sendPending_) {
        reactor_->post(handle_, [this] { onSent(0, kLinkLost); });
    }
    endStream(kLinkLost);
}

void SctpUdpStreamSocket::postDelivery() {
    if (!receive_.buffers.empty()) {
        // Several chunks may post several tasks for one receive. deliver looks at the state
        // afresh, so a surplus task finds nothing to do or serves the next receive.
        reactor_->post(handle_, [this] { deliver(); });
    }
}

void SctpUdpStreamSocket::deliver() {
    if (receive_.buffers.empty()) {
        return;
    }
    const size_t before = receive_.received;
    // A receive with completeFill may resume halfway. With buffers of 100 and 200 bytes and 150
    // received, the first is passed over, leaving a skip of 50, and the second is filled from
    // offset 50 with 150 wanted.
    size_t skip = receive_.received;
    for (const MutableBuffer& buffer : receive_.buffers) {
        if (ring_.isEmpty()) {
            break;
        }
        if (skip >= buffer.size) {
            skip -= buffer.size;
            continue;
        }
        const size_t wanted = buffer.size - skip;
        const int taken = ring_.read(static_cast<uint8_t*>(buffer.data) + skip,
                                     static_cast<int>(std::min(wanted, kRingCapacity)));
        receive_.received += static_cast<size_t>(taken);
        skip = 0;
        if (static_cast<size_t>(taken) < wanted) {
            break;
        }
    }
    // Room was made, so a paused scheduler may read again.
    if (receive_.received > before && hasScheduler()) {
        scheduler_->onRingDrained();
    }
    const bool full = receive_.received == receive_.total;
    const bool ended = state_ == StreamState::Ended && ring_.isEmpty();
    // Without completeFill any byte is enough. With it, 210 of 300 bytes keep waiting, unless the
    // stream has ended and the ring is empty: then the 210 are handed over together with the end.
    // A receive filled exactly by the last bytes reports no end; the next one does, with 0 bytes.
    if (!full && !ended && (receive_.completeFill || receive_.received == 0)) {
        return;  // the next ingest or the end of the stream delivers again
    }
    // The pending receive is cleared before the handler runs, so the handler may call receive
    // again.
    ReceiveOperation done = std::move(receive_);
    receive_ = ReceiveOperation();
    const bool endOfStream = ended && !full;
    if (done.handler) {
        done.handler(done.received, endOfStream ? endError_ : 0, endOfStream);
    }
}

void SctpUdpStreamSocket::onSent(size_t bytes, int error) {
    // Completions come in queue order, so those of cancelled sends come first. With A sent,
    // cancelled and then B sent, the count is 1: A's completion lowers it to 0 and B's reaches its
    // handler.
    if (abandonedSends_ > 0) {
        --abandonedSends_;
        return;
    }
    SendHandler handler = sendHandler_;
    sendHandler_ = SendHandler();
    sendPending_ = false;
    if (handler) {
        handler(bytes, error);
    }
}

}  // namespace quorvel
