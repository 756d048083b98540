#pragma once

#include <cstdint>
#include <memory>

#include <boost/intrusive/list.hpp>
#include <boost/pool/object_pool.hpp>
#include <openssl/ssl.h>

#include "foundation/base/async_handle.h"
#include "foundation/base/time.h"
#include "foundation/net/async_listener.h"
#include "foundation/reactor/reactor.h"
#include "foundation/tls/ssl_socket_state.h"

namespace quorvel {

// A TLS listener over an inner listener: each accepted connection runs its server
// handshake in the background and reaches the user's accept only once the
// handshake is done, oldest first. At most kMaxPending connections are
// handshaking or waiting for a user accept; while a place is free and the user has
// started accepting, one inner accept stays outstanding. A handshake that fails,
// whose transport fails, or that is not done within the handshake time-out is
// dropped without telling the user and frees its place.
//
// Reactor thread only; no lock. The accept completion never runs inside accept();
// it may destroy the listener. Destruction drops a waiting completion uncalled.
class AsyncSslListener : public AsyncListener {
public:
    static constexpr uint64_t kMaxPending = 16;
    static constexpr Duration kDefaultHandshakeTimeout = Duration::seconds(10);

    // Holds its own reference on serverContext, so the factory that made it may go
    // first.
    AsyncSslListener(std::shared_ptr<Reactor> reactor, std::shared_ptr<AsyncListener> inner,
                     SSL_CTX* serverContext);
    ~AsyncSslListener() override;

    void bind(const SocketAddress& address) override;
    void listen(int backlog) override;
    // Throws std::logic_error "Async accept already in progress" and "Async accept
    // requires a valid callback".
    void accept(const AcceptHandler& handler) override;
    void setSockOpt(int level, int name, const void* value, size_t length) override;
    size_t getSockOpt(int level, int name, void* value, size_t length) override;

    // Applies to handshakes that start afterwards.
    void setHandshakeTimeout(Duration timeout) { handshakeTimeout_ = timeout; }
    uint64_t pendingCount() const { return pendingCount_; }

private:
    // One accepted connection: handshaking, or handshaken and waiting for a user
    // accept. Observes its state; destroyed only from posted work or the
    // listener's destructor, never inside its own callbacks.
    class PendingAccept : public boost::intrusive::list_base_hook<>,
                          public SslSocketState::Observer {
    public:
        PendingAccept(AsyncSslListener& owner, const SocketAddress& peer,
                      std::shared_ptr<AsyncSocket> socket);
        ~PendingAccept() override;
        void onActivity() override;
        void onSocketError(int error, bool endOfStream) override;

        AsyncSslListener& listener;
        SocketAddress peerAddress;
        std::shared_ptr<SslSocketState> state;
        bool established = false;
        bool linked = false;
        int error = 0;
        // Renewed once the handshake is done, which drops the pending time-out.
        AsyncHandle timeout;
    };
    using EntryList = boost::intrusive::list<PendingAccept>;

    void startSocketAccept();
    void onSocketAccepted(const SocketAddress& peer, std::shared_ptr<AsyncSocket> socket,
                          int error);
    void failPendingAccept(PendingAccept& entry);
    void disposeFailed();
    void completeUserAccept();
    void destroyEntry(PendingAccept& entry);
    void placeFreed();

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<AsyncListener> inner_;
    SSL_CTX* serverContext_;
    boost::object_pool<PendingAccept> pool_;
    EntryList pending_;
    EntryList failed_;
    uint64_t pendingCount_ = 0;
    bool socketAcceptInProgress_ = false;
    // Set by the user's first accept; an inner accept error clears it until the next.
    bool accepting_ = false;
    AcceptHandler userCompletion_;
    Duration handshakeTimeout_ = kDefaultHandshakeTimeout;
    AsyncHandle liveness_;
};

}  // namespace quorvel
