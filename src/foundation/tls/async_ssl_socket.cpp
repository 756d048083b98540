/*
 * Carries the socket interface over a TLS session held by an SslSocketState. One connect or
 * handshake, one send and one receive may be outstanding; each call stores its request and
 * handler, and the SSL calls run later from reactor callbacks. The progress functions move data
 * until the request is over or OpenSSL has to wait, and the finish functions report the result. A
 * handler may destroy the socket, so code that goes on after one has run first asks an AsyncStub
 * whether it may.
 */
#include "foundation/tls/async_ssl_socket.h"

#include <climits>
#include <optional>
#include <stdexcept>

#include <openssl/err.h>

#include "foundation/buffers/region_cursor.h"
#include "foundation/log/logger.h"
#include "foundation/reactor/scoped_reactor_lock.h"
#include "foundation/tls/ssl_error_text.h"

namespace quorvel {
namespace {

const Logger logger("sslsocket");

// OpenSSL takes int lengths, so a longer region needs several rounds. With a 32-bit int, a write
// of 3221225472 bytes goes as 2147483647 and then 1073741825.
int clampLength(size_t length) {
    return length > INT_MAX ? INT_MAX : static_cast<int>(length);
}

template <typename Buffer>
size_t totalSize(const Buffer* buffers, size_t count) {
    size_t total = 0;
    // A null array counts as 0 bytes whatever count says, so send and receive refuse it before
    // copying from it.
    for (size_t i = 0; buffers != nullptr && i < count; ++i) {
        total += buffers[i].size;
    }
    return total;
}

}  // namespace

AsyncSslSocket::AsyncSslSocket(std::shared_ptr<Reactor> reactor,
                               std::shared_ptr<AsyncSocket> transport, SSL_CTX* context)
    : reactor_(std::move(reactor)) {
    ScopedReactorLock lock(reactor_);
    state_ = std::make_shared<SslSocketState>(std::move(transport), context, reactor_);
    attachState();
}

// The listener passes a state whose server handshake is done, so such a socket can send and
// receive without connect or startHandshake.
AsyncSslSocket::AsyncSslSocket(std::shared_ptr<Reactor> reactor,
                               std::shared_ptr<SslSocketState> state)
    : reactor_(std::move(reactor)) {
    ScopedReactorLock lock(reactor_);
    state_ = std::move(state);
    attachState();
}

AsyncSslSocket::~AsyncSslSocket() {
    ScopedReactorLock lock(reactor_);
    state_->shutdown();
}

void AsyncSslSocket::attachState() {
    ssl_ = state_->ssl();
    state_->setObserver(this);
    name_ = state_->name();
}

void AsyncSslSocket::bind(const SocketAddress& address) {
    state_->socket()->bind(address);
}

// The handler hears true only after both the transport connect and the TLS handshake have
// succeeded, and false when either fails.
void AsyncSslSocket::connect(const SocketAddress& address, const ConnectHandler& handler) {
    if (connectCompletion_) {
        throw std::logic_error("Connect already in progress");
    }
    connectCompletion_ = handler;
    state_->socket()->connect(address, makeDelegate<&AsyncSslSocket::onConnected>(this));
}

void AsyncSslSocket::startHandshake(const ConnectHandler& handler) {
    if (connectCompletion_) {
        throw std::logic_error("Connect already in progress");
    }
    connectCompletion_ = handler;
    state_->startRead();
    // Posted, so that a handshake that needs no more from the peer still does not
    // complete inside this call.
    reactor_->post(liveness_, [this] { continueHandshake(); });
}

bool AsyncSslSocket::setExpectedHost(const std::string& host) {
    return state_->setExpectedHost(host);
}

void AsyncSslSocket::send(const ConstBuffer* buffers, size_t count, const SendHandler& handler) {
    ScopedReactorLock lock(reactor_);
    if (pendingSend_.pending()) {
        throw std::logic_error("Unexpected send call");
    }
    if (totalSize(buffers, count) == 0) {
        throw std::invalid_argument("Empty send call");
    }
    // Copies the buffer descriptions, not the bytes, so the caller's memory has to stay valid and
    // unchanged until the handler runs.
    pendingSend_.buffers.assign(buffers, buffers + count);
    pendingSend_.total = 0;
    pendingSend_.error = 0;
    sendCompletion_ = handler;
    // Posted so that the handler never runs inside send. By then onActivity may have finished the
    // request or cancel dropped it, which is why trySend checks pending again.
    reactor_->post(liveness_, [this] { trySend(); });
}

void AsyncSslSocket::receive(const MutableBuffer* buffers, size_t count, bool completeFill,
                             const ReceiveHandler& handler) {
    ScopedReactorLock lock(reactor_);
    if (pendingReceive_.pending()) {
        throw std::logic_error("Unexpected recv call");
    }
    if (totalSize(buffers, count) == 0) {
        throw std::invalid_argument("Empty recv call");
    }
    pendingReceive_.buffers.assign(buffers, buffers + count);
    pendingReceive_.total = 0;
    // With completeFill the request ends only when the buffers are full, the stream ends or an
    // error occurs; without it, whatever has arrived is enough.
    pendingReceive_.completeFill = completeFill;
    pendingReceive_.error = 0;
    pendingReceive_.endOfStream = false;
    receiveCompletion_ = handler;
    reactor_->post(liveness_, [this] { tryReceive(); });
}

void AsyncSslSocket::sendTo(const SocketAddress&, const ConstBuffer*, size_t) {
    throw std::logic_error("sendTo not supported by SSL sockets");
}

void AsyncSslSocket::receiveFrom(const MutableBuffer*, size_t, const ReceiveFromHandler&) {
    throw std::logic_error("receiveFrom not supported by SSL sockets");
}

void AsyncSslSocket::setSockOpt(int level, int name, const void* value, size_t length) {
    state_->socket()->setSockOpt(level, name, value, length);
}

size_t AsyncSslSocket::getSockOpt(int level, int name, void* value, size_t length) {
    return state_->socket()->getSockOpt(level, name, value, length);
}

SocketAddress AsyncSslSocket::localAddress() {
    return state_->socket()->localAddress();
}
SocketAddress AsyncSslSocket::remoteAddress() {
    return state_->socket()->remoteAddress();
}
SocketAddress AsyncSslSocket::transportAddress() {
    return state_->socket()->transportAddress();
}

void AsyncSslSocket::cancel() {
    ScopedReactorLock lock(reactor_);
    // The handlers are dropped without being called. Emptying the requests leaves nothing to do
    // for trySend and tryReceive calls already posted; the transport and the TLS session stay as
    // they are.
    connectCompletion_ = {};
    pendingSend_ = PendingSend();
    sendCompletion_ = {};
    pendingReceive_ = PendingReceive();
    receiveCompletion_ = {};
}

void AsyncSslSocket::attach(std::shared_ptr<void> object) {
    state_->socket()->attach(std::move(object));
}

void AsyncSslSocket::onConnected(bool connected) {
    if (!connected) {
        // Can be empty, when cancel ran while the transport was connecting.
        auto completion = std::exchange(connectCompletion_, {});
        if (completion) {
            completion(false);
        }
        return;
    }
    state_->updateName();
    name_ = state_->name();
    logf(logger, log::Debug, "[%s] Base connect complete", name_);
    state_->startRead();
    continueHandshake();
}

// Returns false only when the handler destroyed this socket. A handshake that still waits, or none
// at all, returns true so that onActivity goes on to the data requests.
bool AsyncSslSocket::continueHandshake() {
    if (!connectCompletion_ || ssl_ == nullptr) {
        return true;
    }
    const std::optional<bool> outcome = handshakeStep();
    if (!outcome.has_value()) {
        return true;
    }
    const AsyncStub alive = liveness_.getStub();
    auto completion = std::exchange(connectCompletion_, {});
    completion(*outcome);
    return alive.canCall();
}

// Gives true or false for a handshake that is over and nullopt for one that waits on the
// transport; later activity then calls SSL_connect again on the same session.
std::optional<bool> AsyncSslSocket::handshakeStep() {
    if ((SSL_get_verify_mode(ssl_) & SSL_VERIFY_PEER) != 0 && state_->expectedHost().empty()) {
        // A verified chain says nothing without the name it must carry.
        logf(logger, log::Info, "[%s] SSL connect failed: %s", name_, "no expected host to verify");
        return false;
    }
    // SSL_get_error also reads the thread's error queue, where an entry left by an earlier call
    // could turn a wait into a failure.
    ERR_clear_error();
    const int result = SSL_connect(ssl_);
    if (result >= 1) {
        logf(logger, log::Debug, "[%s] SSL connect handshake complete", name_);
        return true;
    }
    const int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        logf(logger, log::Debug, "[%s] SSL connect handshake not yet done (%d)", name_, error);
        return std::nullopt;
    }
    logf(logger, log::Info, "[%s] SSL connect failed: %s", name_, takeSslErrorText());
    return false;
}

// A positive result is the number of bytes read, 0 is a close announced by the peer, and -1 is a
// wait or an error, told apart by wouldBlock.
int AsyncSslSocket::sslRead(void* buffer, size_t length, bool& wouldBlock, int& error) {
    logf(logger, log::Debug, "[%s] Trying to read %u bytes from SSL", name_, length);
    ERR_clear_error();
    const int result = SSL_read(ssl_, buffer, clampLength(length));
    if (result > 0) {
        logf(logger, log::Debug, "[%s] Read %u bytes from SSL", name_, result);
        wouldBlock = false;
        error = 0;
        return result;
    }
    const int code = SSL_get_error(ssl_, result);
    if (code == SSL_ERROR_ZERO_RETURN) {
        wouldBlock = false;
        error = 0;
        return 0;
    }
    return failed("SSL_read", result, code, wouldBlock, error);
}

int AsyncSslSocket::sslWrite(const void* data, size_t length, bool& wouldBlock, int& error) {
    logf(logger, log::Debug, "[%s] Writing %u bytes to SSL", name_, length);
    ERR_clear_error();
    const int result = SSL_write(ssl_, data, clampLength(length));
    if (result > 0) {
        logf(logger, log::Debug, "[%s] Wrote %u bytes to SSL", name_, result);
        wouldBlock = false;
        error = 0;
        return result;
    }
    return failed("SSL_write", result, SSL_get_error(ssl_, result), wouldBlock, error);
}

// Sorts an OpenSSL code into a wait or an error: SSL_ERROR_WANT_READ gives wouldBlock true and
// error 0, while SSL_ERROR_SSL gives false and that code itself, which later reaches the user's
// handler.
int AsyncSslSocket::failed(const char* call, int result, int code, bool& wouldBlock, int& error) {
    wouldBlock = code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE;
    error = wouldBlock ? 0 : code;
    if (logger.isEnabled(log::Debug)) {
        logger.write(log::Debug,
                     log::formatText("[%s] %s failed: %d (%s/%d/%s)", name_, call, result,
                                     wouldBlock ? 1 : 0, code, takeSslErrorText()));
    }
    return -1;
}

// Returns true when the request is over, whether its bytes all went out or pendingSend_.error was
// set, and false when it has to wait for onActivity.
bool AsyncSslSocket::sendProgress() {
    if (ssl_ == nullptr) {
        pendingSend_.error = SSL_ERROR_SSL;
        return true;
    }
    if (sendFailed_) {
        pendingSend_.error = transportError_;
        return true;
    }
    // A write that waited is retried from the same place with the same length, as
    // OpenSSL asks.
    for (RegionCursor<ConstBuffer> cursor(pendingSend_.buffers.data(), pendingSend_.buffers.size(),
                                          pendingSend_.total);
         !cursor.atEnd();) {
        const ConstBuffer region = cursor.current();
        bool wouldBlock = false;
        int error = 0;
        const int n = sslWrite(region.data, region.size, wouldBlock, error);
        if (n < 0) {
            if (wouldBlock) {
                return false;
            }
            pendingSend_.error = error;
            return true;
        }
        // With regions of 100 and 50 bytes, a write of 100 sets total to 100; if the next write
        // has to wait, the following call starts its cursor there and offers the same 50 bytes.
        pendingSend_.total += static_cast<uint64_t>(n);
        cursor.advance(static_cast<uint64_t>(n));
    }
    return true;
}

bool AsyncSslSocket::receiveProgress() {
    if (ssl_ == nullptr) {
        pendingReceive_.error = SSL_ERROR_SSL;
        return true;
    }
    for (RegionCursor<MutableBuffer> cursor(pendingReceive_.buffers.data(),
                                            pendingReceive_.buffers.size(), pendingReceive_.total);
         !cursor.atEnd();) {
        const MutableBuffer region = cursor.current();
        bool wouldBlock = false;
        int error = 0;
        const int n = sslRead(region.data, region.size, wouldBlock, error);
        // An orderly end is no error: bytes read before it are still reported, with endOfStream
        // beside them.
        if (n == 0) {
            pendingReceive_.endOfStream = true;
            return true;
        }
        if (n < 0) {
            if (!wouldBlock) {
                pendingReceive_.error = error;
                return true;
            }
            if (transportError_ != 0) {
                // Everything that arrived before the transport ended is in.
                pendingReceive_.error = transportError_;
                return true;
            }
            // If 30 of 100 bytes arrived before the wait, the request ends with 30, or goes on
            // waiting under completeFill. With no bytes yet it waits in both cases.
            return !pendingReceive_.completeFill && pendingReceive_.total > 0;
        }
        pendingReceive_.total += static_cast<uint64_t>(n);
        cursor.advance(static_cast<uint64_t>(n));
    }
    return true;
}

bool AsyncSslSocket::finishSend() {
    const uint64_t total = pendingSend_.total;
    const int error = pendingSend_.error;
    // The handler may call send, which throws while a request is pending, so the request is
    // cleared first and its results are kept in locals.
    pendingSend_ = PendingSend();
    auto completion = std::exchange(sendCompletion_, {});
    const AsyncStub alive = liveness_.getStub();
    completion(static_cast<size_t>(total), error);
    return alive.canCall();
}

bool AsyncSslSocket::finishReceive() {
    const uint64_t total = pendingReceive_.total;
    const int error = pendingReceive_.error;
    const bool endOfStream = pendingReceive_.endOfStream;
    pendingReceive_ = PendingReceive();
    auto completion = std::exchange(receiveCompletion_, {});
    const AsyncStub alive = liveness_.getStub();
    completion(static_cast<size_t>(total), error, endOfStream);
    return alive.canCall();
}

void AsyncSslSocket::trySend() {
    if (pendingSend_.pending() && sendProgress()) {
        finishSend();
    }
}

void AsyncSslSocket::tryReceive() {
    if (pendingReceive_.pending() && receiveProgress()) {
        finishReceive();
    }
}

// Tries both directions on any activity, because a TLS write may be waiting to read and a read to
// write. A handler that destroys the socket stops the steps after it.
void AsyncSslSocket::onActivity() {
    if (!continueHandshake()) {
        return;
    }
    if (pendingSend_.pending() && sendProgress() && !finishSend()) {
        return;
    }
    if (pendingReceive_.pending() && receiveProgress()) {
        finishReceive();
    }
}

void AsyncSslSocket::onSocketError(int error, bool endOfStream) {
    logf(logger, log::Debug, "[%s] Raw socket error %d/%d", name_, error, endOfStream ? 1 : 0);
    // A transport that ended without an error code still ended unexpectedly.
    transportError_ = error != 0 ? error : SSL_ERROR_SYSCALL;
    // An end of stream closes only the incoming side, so sends are still tried. Any other error
    // fails them for good, and a later end of stream does not undo that.
    sendFailed_ = sendFailed_ || !endOfStream;
    const AsyncStub alive = liveness_.getStub();
    // A handshake needs the incoming side, so it fails even when the transport merely reached its
    // end.
    if (auto completion = std::exchange(connectCompletion_, {})) {
        completion(false);
        if (!alive.canCall()) {
            return;
        }
    }
    if (pendingSend_.pending() && sendFailed_) {
        pendingSend_.error = transportError_;
        if (!finishSend()) {
            return;
        }
    }
    // Runs a normal read round instead of failing the request outright: data that already arrived
    // is delivered first, and transportError_, now set, ends the request where it would otherwise
    // wait.
    if (pendingReceive_.pending() && receiveProgress()) {
        finishReceive();
    }
}

}  // namespace quorvel
