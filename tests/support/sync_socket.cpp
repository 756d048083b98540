/*
 * Turns callback-based sockets and listeners into blocking calls for a test thread. Each operation
 * clears its result field and starts inside runSync(), its completion fills the field, and
 * waitOnLoop() watches for that. There is one field per kind of operation, so two of the same kind
 * must not overlap, though a send may run beside a receive. A time-out only ends the wait: the
 * operation stays pending and may still write its result later.
 */
#include "tests/support/sync_socket.h"

#include "foundation/tls/secure_socket.h"
#include "tests/support/loop_wait.h"

namespace quorvel::testing {

SyncSocket::SyncSocket(ReactorThread& loop, std::shared_ptr<AsyncSocket> socket)
    : loop_(loop), socket_(std::move(socket)) {}

SyncSocket::~SyncSocket() {
    close(true);
}

// Can be called repeatedly: the destructor closes again, and the null check covers a socket
// already released.
void SyncSocket::close(bool cancelFirst) {
    loop_.runSync([&] {
        if (socket_ != nullptr && cancelFirst) {
            socket_->cancel();
        }
        socket_.reset();
    });
}

void SyncSocket::onConnect(bool ok) {
    connected_ = ok;
}
void SyncSocket::onSend(size_t bytes, int error) {
    sent_ = std::make_pair(bytes, error);
}
void SyncSocket::onReceive(size_t bytes, int error, bool endOfStream) {
    received_ = Received{std::string(incoming_.data(), bytes), error, endOfStream};
}

bool SyncSocket::connect(const SocketAddress& address, std::chrono::milliseconds timeout) {
    loop_.runSync([&] {
        // Cleared first, because connect() and handshake() share this field and an old result
        // would end the new wait at once.
        connected_.reset();
        socket_->connect(address, makeDelegate<&SyncSocket::onConnect>(this));
    });
    return waitOnLoop(
               loop_, [&] { return connected_.has_value(); }, timeout) &&
           *connected_;
}

bool SyncSocket::handshake(std::chrono::milliseconds timeout) {
    loop_.runSync([&] {
        connected_.reset();
        // The reference cast throws std::bad_cast when the socket is not a SecureSocket.
        dynamic_cast<SecureSocket&>(*socket_).startHandshake(
            makeDelegate<&SyncSocket::onConnect>(this));
    });
    return waitOnLoop(
               loop_, [&] { return connected_.has_value(); }, timeout) &&
           *connected_;
}

std::pair<size_t, int> SyncSocket::send(const std::string& data,
                                        std::chrono::milliseconds timeout) {
    loop_.runSync([&] {
        sent_.reset();
        // Kept in a member because a send that timed out may still be reading the bytes after the
        // caller's string is gone.
        outgoing_ = data;
        const ConstBuffer region{outgoing_.data(), outgoing_.size()};
        socket_->send(&region, 1, makeDelegate<&SyncSocket::onSend>(this));
    });
    if (!waitOnLoop(
            loop_, [&] { return sent_.has_value(); }, timeout)) {
        // The -1 is set here to mark a time-out; it does not come from the socket.
        return {0, -1};
    }
    return *sent_;
}

void SyncSocket::startReceive(size_t size, bool completeFill) {
    loop_.runSync([&] {
        received_.reset();
        // Resizing may move the buffer, so no earlier receive may still be pending.
        incoming_.assign(size, 0);
        const MutableBuffer region{incoming_.data(), incoming_.size()};
        socket_->receive(&region, 1, completeFill, makeDelegate<&SyncSocket::onReceive>(this));
    });
}

std::optional<SyncSocket::Received> SyncSocket::waitReceived(std::chrono::milliseconds timeout) {
    if (!waitOnLoop(
            loop_, [&] { return received_.has_value(); }, timeout)) {
        return std::nullopt;
    }
    std::optional<Received> result;
    // Taking the result also empties the field, so a second wait cannot return the same data.
    loop_.runSync([&] { result = std::exchange(received_, std::nullopt); });
    return result;
}

std::optional<SyncSocket::Received> SyncSocket::receive(size_t size, bool completeFill,
                                                        std::chrono::milliseconds timeout) {
    startReceive(size, completeFill);
    return waitReceived(timeout);
}

SyncSocket::Received SyncSocket::receiveAll(size_t size, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Received all;
    while (all.bytes.size() < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            all.error = -1;
            break;
        }
        // Each read asks for at most 262,144 bytes and gets only the time left. For 600,000 bytes,
        // full reads would ask for 262,144, 262,144 and 75,712.
        auto part = receive(std::min<size_t>(size - all.bytes.size(), 256 * 1024), false, left);
        if (!part.has_value()) {
            all.error = -1;
            break;
        }
        // Appended before the checks, so bytes that arrive together with an error or the end are
        // kept.
        all.bytes += part->bytes;
        if (part->error != 0 || part->endOfStream) {
            all.error = part->error;
            all.endOfStream = part->endOfStream;
            break;
        }
    }
    return all;
}

SyncAcceptor::SyncAcceptor(ReactorThread& loop, std::shared_ptr<AsyncListener> listener)
    : loop_(loop), listener_(std::move(listener)) {}

SyncAcceptor::~SyncAcceptor() {
    // Released on the loop thread, where completions arrive, so none can be running in this object
    // meanwhile.
    loop_.runSync([&] {
        listener_.reset();
        accepted_.reset();
    });
}

void SyncAcceptor::onAccept(const SocketAddress&, std::shared_ptr<AsyncSocket> socket, int error) {
    // A separate flag is needed because a failed accept may also leave accepted_ empty.
    done_ = true;
    accepted_ = std::move(socket);
    error_ = error;
}

void SyncAcceptor::startAccept() {
    loop_.runSync([&] {
        // error_ is not cleared, so until this accept completes lastError() still gives the
        // previous one's value.
        done_ = false;
        listener_->accept(makeDelegate<&SyncAcceptor::onAccept>(this));
    });
}

std::shared_ptr<AsyncSocket> SyncAcceptor::waitAccepted(std::chrono::milliseconds timeout) {
    const bool done = waitOnLoop(
        loop_, [&] { return done_; }, timeout);
    std::shared_ptr<AsyncSocket> socket;
    if (done) {
        // Ownership passes to the caller, leaving no reference here to keep the connection open.
        loop_.runSync([&] { socket = std::exchange(accepted_, nullptr); });
    }
    return socket;
}

int SyncAcceptor::lastError() {
    int error = 0;
    loop_.runSync([&] { error = error_; });
    return error;
}

}  // namespace quorvel::testing
