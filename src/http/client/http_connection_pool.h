#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "foundation/base/async_handle.h"
#include "foundation/base/delegate.h"
#include "foundation/base/string_section.h"
#include "foundation/diag/diagnostics_provider.h"

namespace quorvel {

class BufferChainAllocator;
class HttpClientConnection;
class HttpConnectorFactory;
class Reactor;

// Hands client connections to requests and takes them back: keeps connections
// that ended an exchange without a close mark for later requests to the same
// scheme and destination, bounds the connections in use (in total and per
// destination) and queues the requests it cannot serve yet. Every decision runs in
// a posted task, never inside the caller's call. Reactor thread only. The pool
// must outlive its connections' release calls (clients and requests hold it).
class HttpConnectionPool : public DiagnosticsProvider {
public:
    using ConnectionHandler = Delegate<void(const std::shared_ptr<HttpClientConnection>&)>;

    // At most `maxConnections` connections held (used and free together); at most
    // `maxConnectionsPerDestination` in use to one destination, 0 meaning no limit.
    HttpConnectionPool(std::shared_ptr<Reactor> reactor,
                       std::shared_ptr<BufferChainAllocator> allocator,
                       std::shared_ptr<HttpConnectorFactory> connectorFactory,
                       uint64_t maxConnections, uint64_t maxConnectionsPerDestination);
    ~HttpConnectionPool() override;
    HttpConnectionPool(const HttpConnectionPool&) = delete;
    HttpConnectionPool& operator=(const HttpConnectionPool&) = delete;

    // Queues a request; `handler` is called later with a connection (connected, or
    // not yet: look at its state), unless `owner` has been renewed or dropped by
    // then. Scheme and destination compare byte for byte: pass them normalised.
    void requestConnection(const AsyncHandle& owner, StringSection scheme,
                           StringSection destination, const ConnectionHandler& handler);
    // The connections' release handler: posts the release.
    void scheduleRelease(HttpClientConnection* connection, bool close);

    uint64_t freeCount() const { return freeConnections_.size(); }
    uint64_t usedCount() const { return usedConnections_.size(); }
    uint64_t maxConnections() const { return maxConnections_; }
    uint64_t maxConnectionsPerDestination() const { return maxConnectionsPerDestination_; }

    // "usedConnections" and "freeConnections", each an array of connections.
    void writeDiagnostics(JsonBuilder& builder) override;

private:
    struct ConnectionRequest {
        AsyncStub owner;
        std::string scheme;
        std::string destination;
        ConnectionHandler handler;
    };

    void satisfyRequests();
    // A connection destroyed since its release was scheduled is ignored.
    void releaseConnection(const std::weak_ptr<HttpClientConnection>& released, bool close);

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<BufferChainAllocator> allocator_;
    std::shared_ptr<HttpConnectorFactory> connectorFactory_;
    uint64_t maxConnections_;
    uint64_t maxConnectionsPerDestination_;
    std::list<std::shared_ptr<HttpClientConnection>> usedConnections_;
    std::list<std::shared_ptr<HttpClientConnection>> freeConnections_;
    std::list<ConnectionRequest> pendingRequests_;
    AsyncHandle handle_;
};

}  // namespace quorvel
