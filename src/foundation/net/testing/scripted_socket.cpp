/*
 * Plays the remote side of a stream connection for a test: fed bytes wait in one string until a
 * receive asks for them, and sent bytes collect in another until the test takes them. Handlers run
 * from work posted to the reactor, not inside send or receive, so a test has to run the reactor,
 * as runUntilIdle does, before looking at results. One send and one receive may be outstanding at
 * a time; cancel drops both but keeps the scripted data.
 */
#include "foundation/net/testing/scripted_socket.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace quorvel::testing {

ScriptedSocket::ScriptedSocket(std::shared_ptr<Reactor> reactor)
    : ScriptedSocket(std::move(reactor), SocketAddress(inet::IPv4, "10.0.0.5", 80),
                     SocketAddress(inet::IPv4, "10.0.0.9", 443)) {}

ScriptedSocket::ScriptedSocket(std::shared_ptr<Reactor> reactor, SocketAddress local,
                               SocketAddress remote)
    : reactor_(std::move(reactor)), local_(std::move(local)), remote_(std::move(remote)) {}

void ScriptedSocket::feed(std::string_view bytes) {
    inbound_.append(bytes);
    schedulePump();
}

void ScriptedSocket::feedPiece(std::string_view piece) {
    if (piece.empty()) {
        return;
    }
    inbound_.append(piece);
    // Ends are positions in inbound_, not lengths: pieces "abc" and "de" record 3 and 5, and a
    // 10-byte receive that need not be filled gets 3 bytes, the next one 2.
    pieceEnds_.push_back(inbound_.size());
    schedulePump();
}

void ScriptedSocket::endStream(bool withLastBytes) {
    ended_ = true;
    endWithLastBytes_ = withLastBytes;
    schedulePump();
}

void ScriptedSocket::failReceives(int error) {
    // The error stays set, so later receives fail with it too.
    receiveError_ = error;
    schedulePump();
}

void ScriptedSocket::failNextSend(int error, size_t bytesWritten) {
    // Applies to the next send to complete, even one already outstanding, and then is used up.
    // With bytesWritten 4, a 10-byte send writes 4 bytes and reports 4 with the error.
    nextSendError_ = error;
    nextSendBytes_ = bytesWritten;
    nextSendFails_ = true;
}

void ScriptedSocket::holdSends(bool hold) {
    // Looked at when a send starts; a completion already posted still runs.
    holdSends_ = hold;
}

void ScriptedSocket::releaseSend() {
    if (sendPending_) {
        reactor_->post(handle_, [this] { completeSend(); });
    }
}

std::string ScriptedSocket::takeWritten() {
    return std::exchange(written_, std::string());
}

void ScriptedSocket::bind(const SocketAddress&) {}

void ScriptedSocket::connect(const SocketAddress&, const ConnectHandler&) {
    throw std::logic_error("ScriptedSocket is connected from the start");
}

void ScriptedSocket::send(const ConstBuffer* buffers, size_t count, const SendHandler& handler) {
    if (sendPending_) {
        throw std::logic_error("ScriptedSocket: send already outstanding");
    }
    // The bytes are read when the send completes, so they must stay in place until then.
    sendRegions_.assign(buffers, buffers + count);
    sendHandler_ = handler;
    sendPending_ = true;
    if (!holdSends_) {
        reactor_->post(handle_, [this] { completeSend(); });
    }
}

void ScriptedSocket::completeSend() {
    // More than one completion can be posted for a send, as when releaseSend is called twice, so
    // each has to check that something is still pending.
    if (!sendPending_) {
        return;
    }
    size_t total = 0;
    for (const ConstBuffer& region : sendRegions_) {
        total += region.size;
    }
    const size_t toWrite =
        std::exchange(nextSendFails_, false) ? std::min(nextSendBytes_, total) : total;
    size_t left = toWrite;
    for (const ConstBuffer& region : sendRegions_) {
        const size_t part = std::min(left, region.size);
        written_.append(static_cast<const char*>(region.data), part);
        left -= part;
    }
    const int error = std::exchange(nextSendError_, 0);
    // The send is cleared before its handler runs, so the handler can start the next one without
    // being refused.
    sendPending_ = false;
    sendRegions_.clear();
    const SendHandler handler = std::exchange(sendHandler_, SendHandler());
    handler(toWrite, error);
}

void ScriptedSocket::sendTo(const SocketAddress&, const ConstBuffer*, size_t) {
    throw std::logic_error("sendTo on a stream socket");
}

void ScriptedSocket::receive(const MutableBuffer* buffers, size_t count, bool completeFill,
                             const ReceiveHandler& handler) {
    if (receivePending_) {
        throw std::logic_error("ScriptedSocket: receive already outstanding");
    }
    receiveRegions_.assign(buffers, buffers + count);
    size_t total = 0;
    for (const MutableBuffer& region : receiveRegions_) {
        total += region.size;
    }
    largestReceive_ = std::max(largestReceive_, total);
    completeFill_ = completeFill;
    received_ = 0;
    receiveHandler_ = handler;
    receivePending_ = true;
    schedulePump();
}

void ScriptedSocket::schedulePump() {
    // Without a receive nothing is posted; the fed bytes wait, and receive() posts the pump
    // itself.
    if (receivePending_) {
        reactor_->post(handle_, [this] { pumpReceive(); });
    }
}

void ScriptedSocket::pumpReceive() {
    if (!receivePending_) {
        return;
    }
    size_t available = inbound_.size() - inboundOffset_;
    if (!completeFill_ && !pieceEnds_.empty()) {
        available = std::min(available, pieceEnds_.front() - inboundOffset_);
    }
    size_t total = 0;
    size_t offset = received_;
    for (MutableBuffer& region : receiveRegions_) {
        total += region.size;
        if (offset >= region.size) {
            offset -= region.size;
            continue;
        }
        const size_t part = std::min(region.size - offset, available);
        std::memcpy(static_cast<char*>(region.data) + offset, inbound_.data() + inboundOffset_,
                    part);
        inboundOffset_ += part;
        received_ += part;
        available -= part;
        offset = 0;
    }
    // Passed ends have to go before inbound_ is reset, since they count from its old start.
    while (!pieceEnds_.empty() && pieceEnds_.front() <= inboundOffset_) {
        pieceEnds_.pop_front();
    }
    if (inboundOffset_ == inbound_.size()) {
        inbound_.clear();
        inboundOffset_ = 0;
    }
    const bool full = received_ == total;
    const bool drained = ended_ && inbound_.empty();
    int error = 0;
    bool endOfStream = false;
    // An error wins over data, though bytes copied above are still counted in the result.
    if (receiveError_ != 0) {
        error = receiveError_;
    } else if (received_ > 0 && (full || !completeFill_)) {
        // Bytes first: a real socket reports the end on the next receive.
        endOfStream = drained && endWithLastBytes_;
    } else if (drained) {
        // Also ends a receive that was to be filled: 4 of 10 bytes and then the end give the
        // handler 4 with endOfStream true.
        endOfStream = true;
    } else {
        // received_ keeps the progress, so the next pump carries on from there.
        return;
    }
    receivePending_ = false;
    receiveRegions_.clear();
    const ReceiveHandler handler = std::exchange(receiveHandler_, ReceiveHandler());
    handler(std::exchange(received_, 0), error, endOfStream);
}

void ScriptedSocket::receiveFrom(const MutableBuffer*, size_t, const ReceiveFromHandler&) {
    throw std::logic_error("receiveFrom on a stream socket");
}

void ScriptedSocket::setSockOpt(int, int, const void*, size_t) {}

size_t ScriptedSocket::getSockOpt(int, int, void*, size_t) {
    return 0;
}

void ScriptedSocket::cancel() {
    ++cancelCount_;
    handle_ = AsyncHandle();
    receivePending_ = false;
    receiveRegions_.clear();
    receiveHandler_ = ReceiveHandler();
    sendPending_ = false;
    sendRegions_.clear();
    sendHandler_ = SendHandler();
}

void ScriptedSocket::attach(std::shared_ptr<void> object) {
    attached_.push_back(std::move(object));
}

size_t runUntilIdle(AsioReactor& reactor, size_t limit) {
    boost::asio::io_context& context = reactor.ioContext();
    size_t ran = 0;
    // The limit ends a run whose handlers keep posting more; a result equal to limit means work
    // may remain.
    while (ran < limit) {
        // poll_one stops the context when it runs out of work, and a stopped context runs nothing
        // until restarted.
        context.restart();
        const size_t now = context.poll_one();
        if (now == 0) {
            break;
        }
        ran += now;
    }
    return ran;
}

}  // namespace quorvel::testing
