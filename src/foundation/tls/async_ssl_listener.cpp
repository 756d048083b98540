/*
 * Runs server handshakes on connections taken from an inner listener and hands finished ones to
 * the user. onSocketAccepted wraps a connection in a pooled entry on pending_, onActivity drives
 * SSL_accept, and completeUserAccept moves the TLS state into an AsyncSslSocket once both a
 * finished entry and a user handler exist; whichever comes second triggers the hand-over. Entries
 * that fail move to failed_ and are freed in posted work, after which the free place may start
 * another inner accept.
 */
#include "foundation/tls/async_ssl_listener.h"

#include <algorithm>
#include <stdexcept>

#include <openssl/err.h>

#include "foundation/log/logger.h"
#include "foundation/tls/async_ssl_socket.h"

namespace quorvel {
namespace {
const Logger logger("sslsocket");
}

AsyncSslListener::PendingAccept::PendingAccept(AsyncSslListener& owner, const SocketAddress& peer,
                                               std::shared_ptr<AsyncSocket> socket)
    : listener(owner),
      peerAddress(peer),
      state(std::make_shared<SslSocketState>(std::move(socket), owner.serverContext_,
                                             owner.reactor_)) {
    state->setObserver(this);
}

AsyncSslListener::PendingAccept::~PendingAccept() {
    if (state != nullptr) {
        state->setObserver(nullptr);
    }
}

void AsyncSslListener::PendingAccept::onActivity() {
    // Activity can still arrive after the handshake is done or after the entry has moved to
    // failed_; neither may run SSL_accept again.
    if (established || !linked) {
        return;
    }
    // SSL_get_error also looks at the thread's error queue, so an entry left by another connection
    // could make a mere wait look like a failure.
    ERR_clear_error();
    const int result = SSL_accept(state->ssl());
    if (result > 0) {
        established = true;
        timeout = AsyncHandle();
        // May destroy this entry, since its connection can be the one handed over, so nothing here
        // is touched afterwards.
        listener.completeUserAccept();
        return;
    }
    const int code = SSL_get_error(state->ssl(), result);
    if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
        logf(logger, log::Debug, "[%s] SSL accept failed (%d)", state->name(), code);
        listener.failPendingAccept(*this);
    }
}

// Applies to established entries too: a connection whose transport fails while it waits for a user
// accept is dropped.
void AsyncSslListener::PendingAccept::onSocketError(int, bool) {
    listener.failPendingAccept(*this);
}

AsyncSslListener::AsyncSslListener(std::shared_ptr<Reactor> reactor,
                                   std::shared_ptr<AsyncListener> inner, SSL_CTX* serverContext)
    : reactor_(std::move(reactor)),
      inner_(std::move(inner)),
      serverContext_(serverContext),
      pool_(32) {
    SSL_CTX_up_ref(serverContext_);
}

AsyncSslListener::~AsyncSslListener() {
    while (!pending_.empty()) {
        destroyEntry(pending_.front());
    }
    while (!failed_.empty()) {
        destroyEntry(failed_.front());
    }
    SSL_CTX_free(serverContext_);
}

void AsyncSslListener::bind(const SocketAddress& address) {
    inner_->bind(address);
}
void AsyncSslListener::listen(int backlog) {
    inner_->listen(backlog);
}

void AsyncSslListener::setSockOpt(int level, int name, const void* value, size_t length) {
    inner_->setSockOpt(level, name, value, length);
}

size_t AsyncSslListener::getSockOpt(int level, int name, void* value, size_t length) {
    return inner_->getSockOpt(level, name, value, length);
}

void AsyncSslListener::accept(const AcceptHandler& handler) {
    if (userCompletion_) {
        throw std::logic_error("Async accept already in progress");
    }
    if (!handler) {
        throw std::logic_error("Async accept requires a valid callback");
    }
    logf(logger, log::Debug, "Starting user accept");
    userCompletion_ = handler;
    accepting_ = true;
    startSocketAccept();
    // A connection may have finished its handshake before this call, with no further activity to
    // trigger the hand-over.
    reactor_->post(liveness_, [this] { completeUserAccept(); });
}

void AsyncSslListener::startSocketAccept() {
    // pendingCount_ includes established entries, so with 16 finished connections and no user
    // accept the inner listener is left alone until one leaves.
    if (!socketAcceptInProgress_ && pendingCount_ < kMaxPending) {
        logf(logger, log::Debug, "Starting socket accept");
        socketAcceptInProgress_ = true;
        inner_->accept(makeDelegate<&AsyncSslListener::onSocketAccepted>(this));
        return;
    }
    logf(logger, log::Debug, "Socket accept in progress or max pending (%s, %u)",
         socketAcceptInProgress_ ? 1 : 0, pendingCount_);
}

void AsyncSslListener::onSocketAccepted(const SocketAddress& peer,
                                        std::shared_ptr<AsyncSocket> socket, int error) {
    socketAcceptInProgress_ = false;
    if (error != 0 || socket == nullptr) {
        logf(logger, log::Debug, "Socket accept failed: %s", error);
        accepting_ = false;
        if (auto completion = std::exchange(userCompletion_, {})) {
            completion(SocketAddress(), nullptr, error);
        }
        return;
    }
    PendingAccept* entry = nullptr;
    try {
        entry = pool_.construct(*this, peer, std::move(socket));
    } catch (const std::exception& failure) {
        // The connection is dropped (its socket goes with the exception); the
        // listener keeps accepting.
        logf(logger, log::Debug, "Cannot start a handshake: %s", failure.what());
        startSocketAccept();
        return;
    }
    pending_.push_back(*entry);
    entry->linked = true;
    ++pendingCount_;
    logf(logger, log::Debug, "Socket accept got connection from %s, starting handshake", peer);
    // The delay is tied to entry->timeout: replacing or destroying that handle drops the callback,
    // so its raw entry pointer is not used after the entry is gone.
    reactor_->postDelayed(entry->timeout, handshakeTimeout_, [this, entry] {
        logf(logger, log::Debug, "Handshake with %s timed out", entry->peerAddress);
        failPendingAccept(*entry);
    });
    entry->state->startRead();
    entry->onActivity();
    startSocketAccept();
}

void AsyncSslListener::failPendingAccept(PendingAccept& entry) {
    // A time-out, a transport error and a failed handshake can each report the same entry; only
    // the first report moves it and lowers the count.
    if (!entry.linked) {
        return;
    }
    pending_.erase(pending_.iterator_to(entry));
    entry.linked = false;
    failed_.push_back(entry);
    --pendingCount_;
    // Destruction is put off because the caller may be a method of this very entry.
    reactor_->post(liveness_, [this] { disposeFailed(); });
}

void AsyncSslListener::disposeFailed() {
    while (!failed_.empty()) {
        destroyEntry(failed_.front());
    }
    placeFreed();
}

void AsyncSslListener::destroyEntry(PendingAccept& entry) {
    // is_linked tells whether a list holds the entry, linked tells which one. The entry must be
    // off its list before the pool destroys it, and only those on pending_ are still counted.
    if (entry.is_linked()) {
        if (entry.linked) {
            pending_.erase(pending_.iterator_to(entry));
            --pendingCount_;
        } else {
            failed_.erase(failed_.iterator_to(entry));
        }
    }
    pool_.destroy(&entry);
}

void AsyncSslListener::placeFreed() {
    if (accepting_) {
        startSocketAccept();
    }
}

void AsyncSslListener::completeUserAccept() {
    if (!userCompletion_) {
        logf(logger, log::Debug, "No user accept waiting");
        return;
    }
    auto found = std::find_if(pending_.begin(), pending_.end(),
                              [](const PendingAccept& entry) { return entry.established; });
    if (found == pending_.end()) {
        logf(logger, log::Debug, "No established connections to satisfy user accept");
        return;
    }
    PendingAccept& entry = *found;
    // Emptied before the call, so that the completion can accept again without meeting the
    // in-progress check.
    auto completion = std::exchange(userCompletion_, {});
    logf(logger, log::Debug, "Completing user accept with established connection from %s",
         entry.peerAddress);
    const SocketAddress peer = entry.peerAddress;
    const int error = entry.error;
    std::shared_ptr<SslSocketState> state = std::move(entry.state);
    // The entry is about to go while its state lives on in the new socket, so the state must stop
    // pointing at it.
    state->setObserver(nullptr);
    // The entry leaves before the completion runs: the completion may accept again
    // or destroy this listener.
    destroyEntry(entry);
    std::shared_ptr<AsyncSocket> socket =
        std::make_shared<AsyncSslSocket>(reactor_, std::move(state));
    const AsyncStub alive = liveness_.getStub();
    completion(peer, std::move(socket), error);
    if (alive.canCall()) {
        placeFreed();
    }
}

}  // namespace quorvel
