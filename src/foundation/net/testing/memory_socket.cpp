/*
 * Carries bytes between two socket ends through a pair of queues in a shared record. Starting a
 * send or receive stores its buffers and completion and posts a pump; the pump copies what fits,
 * and when bytes have moved it posts the other end's pump, so a blocked sender and a waiting
 * receiver wake each other in turn. A pump runs at most one completion and then returns, having
 * posted another pump for whatever else is pending. Closing and failing are marks on the queues,
 * which the pumps notice.
 */
#include "foundation/net/testing/memory_socket.h"

#include <algorithm>
#include <stdexcept>

namespace quorvel::testing {

// toSide[i] holds the bytes that side i will receive, so an end writes to toSide[1 - side_] and
// reads toSide[side_]. ends holds plain pointers, owning nothing; the destructor clears its own
// entry, and a null entry is how the other side's send learns that its peer is gone.
struct MemorySocket::Shared {
    struct Direction {
        std::deque<uint8_t> bytes;
        bool closed = false;
        int error = 0;
    };
    size_t capacity = 0;
    Direction toSide[2];
    MemorySocket* ends[2] = {nullptr, nullptr};
};

std::pair<std::shared_ptr<MemorySocket>, std::shared_ptr<MemorySocket>> MemorySocket::makePair(
    std::shared_ptr<Reactor> reactor, size_t capacity) {
    auto shared = std::make_shared<Shared>();
    shared->capacity = capacity;
    std::shared_ptr<MemorySocket> a(new MemorySocket(reactor, shared, 0));
    std::shared_ptr<MemorySocket> b(new MemorySocket(reactor, shared, 1));
    return {a, b};
}

MemorySocket::MemorySocket(std::shared_ptr<Reactor> reactor, std::shared_ptr<Shared> shared,
                           int side)
    : reactor_(std::move(reactor)), shared_(std::move(shared)), side_(side) {
    shared_->ends[side_] = this;
}

MemorySocket::~MemorySocket() {
    shared_->ends[side_] = nullptr;
    // The peer sees a closed stream, as after a TCP close.
    shared_->toSide[1 - side_].closed = true;
    if (MemorySocket* peer = shared_->ends[1 - side_]) {
        peer->schedulePump();
    }
}

void MemorySocket::connect(const SocketAddress&, const ConnectHandler& completion) {
    const AsyncStub stub = handle_.getStub();
    reactor_->post(handle_, [stub, completion] {
        if (stub.canCall()) {
            completion(true);
        }
    });
}

void MemorySocket::send(const ConstBuffer* buffers, size_t count, const SendHandler& completion) {
    if (sendCompletion_) {
        throw std::logic_error("second send outstanding on a memory socket");
    }
    // The buffer descriptions are copied, not the bytes, so the caller's memory has to stay valid
    // until the completion runs.
    sendBuffers_.assign(buffers, buffers + count);
    sendDone_ = 0;
    sendCompletion_ = completion;
    schedulePump();
}

void MemorySocket::sendTo(const SocketAddress&, const ConstBuffer*, size_t) {
    throw std::logic_error("sendTo not supported by stream sockets");
}

void MemorySocket::receive(const MutableBuffer* buffers, size_t count, bool completeFill,
                           const ReceiveHandler& completion) {
    if (receiveCompletion_) {
        throw std::logic_error("second receive outstanding on a memory socket");
    }
    ++receivesStarted_;
    receiveBuffers_.assign(buffers, buffers + count);
    completeFill_ = completeFill;
    receiveDone_ = 0;
    receiveCompletion_ = completion;
    schedulePump();
}

void MemorySocket::receiveFrom(const MutableBuffer*, size_t, const ReceiveFromHandler&) {
    throw std::logic_error("receiveFrom not supported by stream sockets");
}

void MemorySocket::cancel() {
    handle_ = AsyncHandle();
    // The pump posted under the old handle will not run its body, so the flag has to be cleared
    // here; left set, it would keep schedulePump from posting ever again.
    pumpPosted_ = false;
    sendCompletion_ = {};
    receiveCompletion_ = {};
    sendBuffers_.clear();
    receiveBuffers_.clear();
}

void MemorySocket::closeWrite() {
    shared_->toSide[1 - side_].closed = true;
    if (MemorySocket* peer = shared_->ends[1 - side_]) {
        peer->schedulePump();
    }
}

void MemorySocket::fail(int error) {
    // Both directions are marked, so sends fail on both ends, and receives fail once the bytes
    // already queued have been taken.
    shared_->toSide[1 - side_].error = error;
    shared_->toSide[side_].error = error;
    schedulePump();
    if (MemorySocket* peer = shared_->ends[1 - side_]) {
        peer->schedulePump();
    }
}

void MemorySocket::schedulePump() {
    // One posted pump covers every request made before it runs; the flag is cleared before pump()
    // so that requests made during it post a new one.
    if (pumpPosted_) {
        return;
    }
    pumpPosted_ = true;
    const AsyncStub stub = handle_.getStub();
    reactor_->post(handle_, [this, stub] {
        if (stub.canCall()) {
            pumpPosted_ = false;
            pump();
        }
    });
}

// Moves what can move and completes what is finished; each completion may start
// new operations or destroy this end, so nothing is touched after one runs.
void MemorySocket::pump() {
    auto& outgoing = shared_->toSide[1 - side_];
    auto& incoming = shared_->toSide[side_];
    bool movedOut = false;
    if (sendCompletion_) {
        if (outgoing.error != 0 || shared_->ends[1 - side_] == nullptr) {
            auto completion = std::exchange(sendCompletion_, {});
            // Posted before the completion runs, because the completion may destroy this end; a
            // pending receive gets its turn in that later pump.
            schedulePump();
            const int error = outgoing.error != 0 ? outgoing.error : 32;
            completion(sendDone_, error);
            return;
        }
        // Resumes after the bytes already sent. With buffers of 3 and 4 bytes and sendDone_ at 5,
        // the first is skipped, offset drops to 2, and the last 2 bytes of the second are next.
        size_t offset = sendDone_;
        for (const auto& buffer : sendBuffers_) {
            if (offset >= buffer.size) {
                offset -= buffer.size;
                continue;
            }
            // Cannot wrap below zero, since the queue grows by no more than the room computed
            // here.
            const size_t room = shared_->capacity - outgoing.bytes.size();
            const size_t want = buffer.size - offset;
            const size_t n = std::min(room, want);
            const auto* p = static_cast<const uint8_t*>(buffer.data) + offset;
            outgoing.bytes.insert(outgoing.bytes.end(), p, p + n);
            sent_.insert(sent_.end(), p, p + n);
            sendDone_ += n;
            movedOut = movedOut || n > 0;
            offset = 0;
            if (n < want) {
                break;
            }
        }
        size_t total = 0;
        for (const auto& buffer : sendBuffers_) {
            total += buffer.size;
        }
        if (movedOut) {
            if (MemorySocket* peer = shared_->ends[1 - side_]) {
                peer->schedulePump();
            }
        }
        if (sendDone_ == total) {
            auto completion = std::exchange(sendCompletion_, {});
            schedulePump();
            completion(sendDone_, 0);
            return;
        }
    }
    if (receiveCompletion_) {
        size_t offset = receiveDone_;
        bool tookAny = false;
        for (const auto& buffer : receiveBuffers_) {
            if (offset >= buffer.size) {
                offset -= buffer.size;
                continue;
            }
            const size_t want = buffer.size - offset;
            const size_t n = std::min(incoming.bytes.size(), want);
            std::copy_n(incoming.bytes.begin(), n, static_cast<uint8_t*>(buffer.data) + offset);
            incoming.bytes.erase(incoming.bytes.begin(),
                                 incoming.bytes.begin() + static_cast<long>(n));
            receiveDone_ += n;
            tookAny = tookAny || n > 0;
            offset = 0;
            if (n < want) {
                break;
            }
        }
        if (tookAny) {
            if (MemorySocket* peer = shared_->ends[1 - side_]) {
                peer->schedulePump();
            }
        }
        size_t total = 0;
        for (const auto& buffer : receiveBuffers_) {
            total += buffer.size;
        }
        const bool full = receiveDone_ == total;
        // The end or an error is reported only once the queue is empty, together with any bytes
        // taken so far: with 4 bytes queued and the stream closed, a 10-byte receive gets (4, 0,
        // true). A receive filled exactly completes normally and the end is left for the next one.
        if (incoming.bytes.empty() && (incoming.error != 0 || incoming.closed) && !full) {
            auto completion = std::exchange(receiveCompletion_, {});
            schedulePump();
            const bool end = incoming.error == 0;
            completion(receiveDone_, incoming.error, end);
            return;
        }
        if (full || (!completeFill_ && receiveDone_ > 0)) {
            auto completion = std::exchange(receiveCompletion_, {});
            schedulePump();
            completion(receiveDone_, 0, false);
            return;
        }
    }
}

}  // namespace quorvel::testing
