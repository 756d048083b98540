/*
 * Matches queued requests with idle or newly created client connections, under a total limit and a
 * per-destination one. A request is stored and a task posted; that task picks the first request it
 * may serve, puts a connection on the used list and calls the handler. A release travels back
 * through a posted task too, which keeps or drops the connection and starts another matching run
 * if requests wait. A connection held by the pool is on exactly one of the two lists.
 */
#include "http/client/http_connection_pool.h"

#include <algorithm>

#include "foundation/log/logger.h"
#include "foundation/reactor/reactor.h"
#include "http/client/http_client_connection.h"
#include "http/client/http_connector.h"

namespace quorvel {

namespace {
const Logger kLog("httppool");
}  // namespace

// A `maxConnections` of 0 does not mean unlimited, unlike the per-destination limit:
// satisfyRequests() would return at its first check and no handler would run.
HttpConnectionPool::HttpConnectionPool(std::shared_ptr<Reactor> reactor,
                                       std::shared_ptr<BufferChainAllocator> allocator,
                                       std::shared_ptr<HttpConnectorFactory> connectorFactory,
                                       uint64_t maxConnections,
                                       uint64_t maxConnectionsPerDestination)
    : reactor_(std::move(reactor)),
      allocator_(std::move(allocator)),
      connectorFactory_(std::move(connectorFactory)),
      maxConnections_(maxConnections),
      maxConnectionsPerDestination_(maxConnectionsPerDestination) {}

// Requests still queued are dropped without a call to their handlers. Requesters may hold
// connections from either list, so those objects can outlive the pool.
HttpConnectionPool::~HttpConnectionPool() {
    pendingRequests_.clear();
    // Connections must not call back into a pool that is going away.
    for (auto* list : {&freeConnections_, &usedConnections_}) {
        for (const auto& connection : *list) {
            connection->setReleaseHandler({});
        }
    }
}

void HttpConnectionPool::requestConnection(const AsyncHandle& owner, StringSection scheme,
                                           StringSection destination,
                                           const ConnectionHandler& handler) {
    logf(kLog, log::Debug, "Request for connection to %s://%s", scheme.view(), destination.view());
    // The sections are copied into strings because the request is kept past this call. The owner
    // is kept as a stub, which satisfyRequests() checks before serving.
    pendingRequests_.push_back({owner.getStub(), scheme.str(), destination.str(), handler});
    reactor_->post(handle_, [this] { satisfyRequests(); });
}

// Serves at most one request per run. Further runs come from requestConnection(), and from
// releaseConnection() when requests are waiting.
void HttpConnectionPool::satisfyRequests() {
    if (usedConnections_.size() >= maxConnections_) {
        logf(kLog, log::Debug, "Too many used connections");
        return;
    }
    // Walks from the oldest request, erasing those whose owner is gone and stepping over those
    // whose destination is full, so that one busy destination does not hold up the others.
    auto entry = pendingRequests_.begin();
    while (entry != pendingRequests_.end()) {
        if (!entry->owner.canCall()) {
            entry = pendingRequests_.erase(entry);
            continue;
        }
        // Only the destination is compared, so connections of different schemes to it count
        // together. With a limit of 2 and two connections to a:80 in use, a third request for a:80
        // stays queued.
        if (maxConnectionsPerDestination_ != 0) {
            const auto count = static_cast<uint64_t>(std::count_if(
                usedConnections_.begin(), usedConnections_.end(), [&](const auto& connection) {
                    return connection->destination() == entry->destination;
                }));
            if (count >= maxConnectionsPerDestination_) {
                logf(
                    kLog, log::Debug,
                    "Skipping request for %s://%s, already have %u connections to that destination",
                    entry->scheme, entry->destination, count);
                ++entry;
                continue;
            }
        }
        break;
    }
    if (entry == pendingRequests_.end()) {
        return;
    }
    logf(kLog, log::Debug, "Trying to satisfy request for %s://%s (%u free, %u used)",
         entry->scheme, entry->destination, freeConnections_.size(), usedConnections_.size());

    std::shared_ptr<HttpClientConnection> connection;
    // Releases append to the free list, so searching from the front reuses the longest idle match.
    // Its release handler is still set from when it was created.
    const auto kept =
        std::find_if(freeConnections_.begin(), freeConnections_.end(), [&](const auto& c) {
            return c->protocol() == entry->scheme && c->destination() == entry->destination;
        });
    if (kept != freeConnections_.end()) {
        connection = *kept;
        freeConnections_.erase(kept);
        logf(kLog, log::Debug, "Using existing connection %s", connection->logPrefix());
    } else {
        // The used count is below the limit here, so dropping one idle connection makes enough
        // room. With a limit of 3, two idle and one used, the pool ends with one idle and two
        // used.
        if (!freeConnections_.empty() &&
            freeConnections_.size() + usedConnections_.size() >= maxConnections_) {
            // A requester may still hold the evicted connection; without the handler it no longer
            // reports to this pool.
            freeConnections_.front()->setReleaseHandler({});
            freeConnections_.pop_front();
        }
        connection = std::make_shared<HttpClientConnection>(
            reactor_, allocator_, connectorFactory_->create(), entry->scheme, entry->destination);
        logf(kLog, log::Debug, "Created new connection %s", connection->logPrefix());
        connection->setReleaseHandler(makeDelegate<&HttpConnectionPool::scheduleRelease>(this));
    }
    usedConnections_.push_back(connection);
    // Erasing the request destroys its handler, so a copy is called. The lists are already up to
    // date by then, should the handler call back into the pool.
    const ConnectionHandler handler = entry->handler;
    pendingRequests_.erase(entry);
    handler(connection);
}

void HttpConnectionPool::scheduleRelease(HttpClientConnection* connection, bool close) {
    logf(kLog, log::Debug, "Scheduling release of connection %s (%s://%s)", connection->logPrefix(),
         connection->protocol(), connection->destination());
    // By the time the task runs the connection may be gone and a new one may sit at
    // its address; only a weak reference tells the two apart.
    reactor_->post(handle_, [this, connection = connection->weak_from_this(), close] {
        releaseConnection(connection, close);
    });
}

void HttpConnectionPool::releaseConnection(const std::weak_ptr<HttpClientConnection>& released,
                                           bool close) {
    // This strong reference keeps the connection alive until the method ends, even once it has
    // left both lists.
    const std::shared_ptr<HttpClientConnection> connection = released.lock();
    if (!connection) {
        return;
    }
    const auto matches = [&connection](const auto& held) { return held == connection; };
    const auto used = std::find_if(usedConnections_.begin(), usedConnections_.end(), matches);
    // The connection is already idle, or the pool no longer holds it. An idle one that closes is
    // removed so that no later request gets it; a repeated release without close changes nothing.
    if (used == usedConnections_.end()) {
        const auto idle = std::find_if(freeConnections_.begin(), freeConnections_.end(), matches);
        if (idle != freeConnections_.end() && close) {
            logf(kLog, log::Debug, "Connection %s closed, removing from free list",
                 (*idle)->logPrefix());
            freeConnections_.erase(idle);
        }
        return;
    }
    const std::shared_ptr<HttpClientConnection> held = *used;
    logf(kLog, log::Debug, "Releasing connection %s (%s://%s), close=%u", held->logPrefix(),
         held->protocol(), held->destination(), close ? 1 : 0);
    usedConnections_.erase(used);
    const auto state = held->state();
    // Even without a close mark, a connection in any other state is dropped rather than offered
    // again.
    if (!close &&
        (state == HttpClientConnection::NotConnected || state == HttpClientConnection::Connected)) {
        freeConnections_.push_back(held);
    } else {
        held->setReleaseHandler({});
    }
    logf(kLog, log::Debug, "Now have %u free, %u used", freeConnections_.size(),
         usedConnections_.size());
    // The run may serve a later request than the front one logged here, if that one's owner is
    // gone or its destination is full.
    if (!pendingRequests_.empty()) {
        logf(kLog, log::Debug, "Connection requests exist, trying to satisfy %s://%s",
             pendingRequests_.front().scheme, pendingRequests_.front().destination);
        reactor_->post(handle_, [this] { satisfyRequests(); });
    }
}

void HttpConnectionPool::writeDiagnostics(JsonBuilder& builder) {
    JsonBuilder used = builder.addNewField("usedConnections");
    for (const auto& connection : usedConnections_) {
        JsonBuilder item = used.addNewItem();
        connection->writeDiagnostics(item);
    }
    JsonBuilder idle = builder.addNewField("freeConnections");
    for (const auto& connection : freeConnections_) {
        JsonBuilder item = idle.addNewItem();
        connection->writeDiagnostics(item);
    }
}

}  // namespace quorvel
