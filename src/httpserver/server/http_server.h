#pragma once

#include <map>
#include <memory>
#include <string>

#include "foundation/base/async_handle.h"
#include "foundation/base/time.h"
#include "foundation/net/socket_address.h"

namespace quorvel {

class AsyncListener;
class AsyncSocket;
class AsyncSocketFactory;
class BufferChainAllocator;
class HttpServerConnection;
class HttpUpgradeHandler;
class RandomSource;
class Reactor;
class WebRequestHandler;

// A small HTTP/1.1 server on the reactor: listens on one address, accepts TCP
// connections and gives each to an HttpServerConnection with the request handler
// set at that moment. It owns every open connection until the connection reports
// that it has closed. Reactor thread only (or under the reactor lock); set the
// handlers before clients connect.
class HttpServer {
public:
    static constexpr int kListenBacklog = 128;
    // After a failed accept (out of descriptors, for instance) accepting resumes
    // after this pause instead of spinning on the same error.
    static constexpr Duration kAcceptRetryDelay = Duration::milliseconds(100);
    // Open connections at most. At the cap, the oldest connection that has sent
    // nothing for at least kQuietBeforeEviction is closed for each new client;
    // when there is none, further clients wait in the backlog until one closes.
    static constexpr size_t kMaxConnections = 256;
    // Long enough that a client whose first bytes are already on their way is
    // never taken for an idle one.
    static constexpr Duration kQuietBeforeEviction = Duration::milliseconds(250);

    // Listening when it returns. Throws SocketBindError when the address cannot be
    // bound, also when another live listener holds the port. An empty scheme means
    // "http".
    HttpServer(std::shared_ptr<Reactor> reactor, std::shared_ptr<BufferChainAllocator> allocator,
               const std::shared_ptr<AsyncSocketFactory>& sockets,
               std::shared_ptr<RandomSource> randomSource, const SocketAddress& address,
               const std::string& scheme = std::string());
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void setRequestHandler(std::shared_ptr<WebRequestHandler> handler);
    void setUpgradeHandler(std::shared_ptr<HttpUpgradeHandler> handler);
    // For connections accepted from now on; HttpServerConnection::kIdleTimeout by
    // default.
    void setIdleTimeout(const Duration& timeout) { idleTimeout_ = timeout; }
    // The same for HttpServerConnection::kHeadTimeout.
    void setHeadTimeout(const Duration& timeout) { headTimeout_ = timeout; }
    void setMaxConnections(size_t count) { maxConnections_ = count; }

    const std::string& scheme() const { return scheme_; }
    // Open connections, and those closed whose release is still queued.
    size_t connectionCount() const { return connections_.size(); }

private:
    // An accept outstanding, a pause after a failed one, or no accept while the
    // server holds its most connections.
    enum class Accepting { Waiting, Pausing, Full };

    void startAccept();
    void acceptLater();
    void onAccept(const SocketAddress& remote, std::shared_ptr<AsyncSocket> socket, int error);
    void notifyConnectionClosed(HttpServerConnection* connection);
    void onConnectionClosed(HttpServerConnection* connection);
    size_t openCount() const { return connections_.size() - closing_; }
    // The oldest connection that has sent nothing since its accept, or null; its
    // accept time in `since`.
    HttpServerConnection* oldestSilent(SteadyTime& since) const;
    bool makeRoom();

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<AsyncListener> listener_;
    std::shared_ptr<BufferChainAllocator> allocator_;
    std::shared_ptr<RandomSource> randomSource_;
    std::string scheme_;
    std::map<HttpServerConnection*, std::shared_ptr<HttpServerConnection>> connections_;
    std::shared_ptr<WebRequestHandler> requestHandler_;
    std::shared_ptr<HttpUpgradeHandler> upgradeHandler_;
    Duration idleTimeout_;
    Duration headTimeout_;
    size_t maxConnections_ = kMaxConnections;
    // Connections that have closed and wait for their posted release.
    size_t closing_ = 0;
    Accepting accepting_ = Accepting::Waiting;
    AsyncHandle liveness_;
};

}  // namespace quorvel
