/*
 * Moves bytes both ways through one asynchronous socket, with at most one receive and one send out
 * at a time. The completion handlers keep it going: a finished receive hands its bytes on and
 * issues the next, and a finished send takes more from the queue. Pieces sent before start() or a
 * successful connect wait in the queue. The queued byte count still includes the send under way.
 */
#include "tests/support/device/relay_end.h"

#include <utility>

namespace quorvel::testing::device {

RelayEnd::RelayEnd(std::shared_ptr<AsyncSocket> socket, Callbacks callbacks)
    : socket_(std::move(socket)), callbacks_(std::move(callbacks)) {
    socket_->attach(buffers_);
}

RelayEnd::~RelayEnd() {
    close();
}

void RelayEnd::connectAndStart(const SocketAddress& address) {
    socket_->connect(address, makeDelegate<&RelayEnd::onConnected>(this));
}

void RelayEnd::onConnected(bool ok) {
    if (!ok) {
        end();
        return;
    }
    // Acknowledgements are small: Nagle's algorithm would hold them back.
    const int32_t noDelay = 1;
    socket_->setSockOpt(sockopt::kLevelTcp, sockopt::kTcpNoDelay, &noDelay, sizeof noDelay);
    start();
}

void RelayEnd::start() {
    if (phase_ == Phase::Closed) {
        return;
    }
    phase_ = Phase::Open;
    read();
    sendNext();
}

void RelayEnd::send(Bytes bytes) {
    if (phase_ == Phase::Closed || bytes.empty()) {
        return;
    }
    queuedBytes_ += bytes.size();
    queue_.push_back(std::move(bytes));
    sendNext();
}

// A receive issued before the pause may still be out; read() then does nothing, and that receive's
// completion carries on.
void RelayEnd::resume() {
    paused_ = false;
    read();
}

void RelayEnd::close() {
    if (!socket_) {
        return;
    }
    phase_ = Phase::Closed;
    socket_->cancel();
    socket_.reset();
    queue_.clear();
    queuedBytes_ = 0;
}

void RelayEnd::read() {
    if (phase_ != Phase::Open || reading_ || paused_) {
        return;
    }
    reading_ = true;
    const MutableBuffer region{buffers_->reading.data(), buffers_->reading.size()};
    socket_->receive(&region, 1, false, makeDelegate<&RelayEnd::onReceived>(this));
}

void RelayEnd::onReceived(size_t bytes, int error, bool endOfStream) {
    reading_ = false;
    if (bytes > 0 && callbacks_.received) {
        callbacks_.received(buffers_->reading.data(), bytes);
    }
    // The callback above may have called close(), which resets the socket.
    if (phase_ == Phase::Closed) {
        return;
    }
    if (endOfStream || error != 0) {
        end();
        return;
    }
    read();
}

void RelayEnd::sendNext() {
    if (phase_ != Phase::Open || sending_ || queue_.empty()) {
        return;
    }
    sending_ = true;
    // What queued while the last send was out goes as one: over a WebSocket, one
    // message, and one reactor turn instead of one per piece.
    Bytes& sending = buffers_->sending;
    sending = std::move(queue_.front());
    queue_.pop_front();
    // The size is tested before a whole piece is added, so a send can pass the limit: 200 KiB
    // followed by 100 KiB goes out as 300 KiB.
    while (!queue_.empty() && sending.size() < kMaxSendBytes) {
        sending.insert(sending.end(), queue_.front().begin(), queue_.front().end());
        queue_.pop_front();
    }
    const ConstBuffer region{buffers_->sending.data(), buffers_->sending.size()};
    socket_->send(&region, 1, makeDelegate<&RelayEnd::onSent>(this));
}

void RelayEnd::onSent(size_t, int error) {
    sending_ = false;
    // Taken before the subtraction, so that `drained` is called only when this send brings the
    // count from the mark to below it.
    const bool wasBacklogged = backlogged();
    queuedBytes_ -= buffers_->sending.size();
    if (error != 0) {
        end();
        return;
    }
    sendNext();
    if (wasBacklogged && !backlogged() && callbacks_.drained) {
        callbacks_.drained();
    }
}

void RelayEnd::end() {
    if (phase_ == Phase::Closed) {
        return;
    }
    // Closing first makes a nested end() return at once.
    close();
    // A copy: the owner may release this end from inside.
    const auto ended = callbacks_.ended;
    if (ended) {
        ended();
    }
}

}  // namespace quorvel::testing::device
