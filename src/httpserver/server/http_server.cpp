/*
 * Accepts clients on one listening socket and keeps each connection alive in a map until it
 * reports its own close. Accepting runs as a loop with one step at a time: startAccept asks for a
 * client, onAccept sets up the connection, and both lead back to startAccept, to a timed pause or
 * to the Full state. A close is handled in two steps, counted at once and erased in a posted task,
 * so the map can briefly hold more entries than there are open connections. At the cap, a
 * connection that has stayed silent long enough is closed to admit a new client.
 */
#include "httpserver/server/http_server.h"

#include <cstdint>
#include <exception>

#include "foundation/base/time_provider.h"
#include "foundation/log/logger.h"
#include "foundation/net/async_listener.h"
#include "foundation/net/async_socket_factory.h"
#include "foundation/reactor/reactor.h"
#include "httpserver/server/http_server_connection.h"
#include "platform/net/socket_numbers.h"

namespace quorvel {

namespace {

const Logger kLog("httpserver");

constexpr const char* kDefaultScheme = "http";

}  // namespace

HttpServer::HttpServer(std::shared_ptr<Reactor> reactor,
                       std::shared_ptr<BufferChainAllocator> allocator,
                       const std::shared_ptr<AsyncSocketFactory>& sockets,
                       std::shared_ptr<RandomSource> randomSource, const SocketAddress& address,
                       const std::string& scheme)
    : reactor_(std::move(reactor)),
      listener_(sockets->createListener(address.addressType(), inet::Stream, 0)),
      allocator_(std::move(allocator)),
      randomSource_(std::move(randomSource)),
      scheme_(scheme.empty() ? kDefaultScheme : scheme),
      idleTimeout_(HttpServerConnection::kIdleTimeout),
      headTimeout_(HttpServerConnection::kHeadTimeout) {
    logf(kLog, log::Debug, "Starting HTTP server started on %s", address);
    try {
        // Lets a restarted server bind while connections of the previous one linger;
        // a live listener on the port still makes the bind fail.
        const int32_t on = 1;
        listener_->setSockOpt(sockopt::kLevelSocket, sockopt::kReuseAddress, &on, sizeof(on));
    } catch (const std::exception&) {
    }
    // A failure to set the option above is swallowed, since the bind can still succeed without it.
    // Failures of bind and listen leave the constructor as exceptions.
    listener_->bind(address);
    listener_->listen(kListenBacklog);
    logf(kLog, log::Info, "HTTP server started on %s", address);
    startAccept();
}

HttpServer::~HttpServer() = default;

// Connections lock a weak pointer to the handler they were given. Replacing it here drops the
// server's ownership, so older connections answer 404 if nobody else keeps the old handler alive.
void HttpServer::setRequestHandler(std::shared_ptr<WebRequestHandler> handler) {
    requestHandler_ = std::move(handler);
}

void HttpServer::setUpgradeHandler(std::shared_ptr<HttpUpgradeHandler> handler) {
    upgradeHandler_ = std::move(handler);
}

void HttpServer::startAccept() {
    if (openCount() >= maxConnections_) {
        SteadyTime since;
        if (oldestSilent(since) == nullptr) {
            // Nobody can be evicted, so no timer is needed: onConnectionClosed resumes accepting.
            accepting_ = Accepting::Full;
            return;
        }
        // For example, if the oldest silent connection was accepted 100 ms ago, the check runs
        // again in 150 ms.
        const Duration quiet = reactor_->timeProvider()->steadyNow() - since;
        if (quiet < kQuietBeforeEviction) {
            // Looked at again once that connection has been quiet long enough.
            accepting_ = Accepting::Full;
            reactor_->postDelayed(liveness_, kQuietBeforeEviction - quiet, [this] {
                // A connection may have closed in the meantime and restarted the loop; without
                // this test a second accept would be started beside the first.
                if (accepting_ == Accepting::Full) {
                    startAccept();
                }
            });
            return;
        }
    }
    accepting_ = Accepting::Waiting;
    try {
        listener_->accept(makeDelegate<&HttpServer::onAccept>(this));
    } catch (const std::exception& error) {
        logf(kLog, log::Error, "Accept failed: %s", error.what());
        acceptLater();
    }
}

void HttpServer::acceptLater() {
    // Pausing, unlike Full, keeps onConnectionClosed from restarting the loop while the retry is
    // already scheduled.
    accepting_ = Accepting::Pausing;
    reactor_->postDelayed(liveness_, kAcceptRetryDelay, [this] { startAccept(); });
}

void HttpServer::onAccept(const SocketAddress& remote, std::shared_ptr<AsyncSocket> socket,
                          int error) {
    if (error != 0 || !socket) {
        // Running out of descriptors passes once connections close; a short pause
        // keeps the loop from spinning on the same error meanwhile.
        logf(kLog, log::Error, "Accept failed with error %d", error);
        acceptLater();
        return;
    }
    logf(kLog, log::Debug, "Accepted connection from %s", remote);
    // An accept can be outstanding at the cap, because startAccept allows it once a silent
    // connection is old enough to give way. Whether one still qualifies is decided here, when a
    // client has really arrived.
    if (openCount() >= maxConnections_ && !makeRoom()) {
        // The quiet connection spoke up meanwhile; the cap holds.
        logf(kLog, log::Notice, "Connection limit %u reached, closing new connection from %s",
             maxConnections_, remote);
        socket.reset();
        startAccept();
        return;
    }
    try {
        const auto connection = std::make_shared<HttpServerConnection>(
            std::move(socket), reactor_, randomSource_, remote, scheme_, allocator_,
            requestHandler_, makeDelegate<&HttpServer::notifyConnectionClosed>(this));
        connection->setUpgradeHandler(upgradeHandler_);
        connection->setIdleTimeout(idleTimeout_);
        connection->setHeadTimeout(headTimeout_);
        // Registered before start, because notifyConnectionClosed ignores connections it does not
        // find in the map; one that closed during start would otherwise stay there for good.
        connections_[connection.get()] = connection;
        connection->start();
    } catch (const std::exception& failure) {
        logf(kLog, log::Warning, "Error accepting HTTP connection: %s", failure.what());
    }
    startAccept();
}

// Called from inside the connection's own reset: erasing it here would destroy
// it while one of its member functions still runs.
void HttpServer::notifyConnectionClosed(HttpServerConnection* connection) {
    if (connections_.count(connection) == 0) {
        return;
    }
    // Counted at once so that openCount drops before the erase. With 256 entries and one closing,
    // 255 are open, and the client that makeRoom made way for fits.
    ++closing_;
    reactor_->post(liveness_, [this, connection] { onConnectionClosed(connection); });
}

void HttpServer::onConnectionClosed(HttpServerConnection* connection) {
    const auto found = connections_.find(connection);
    if (found == connections_.end()) {
        return;
    }
    logf(kLog, log::Debug, "Connection from %s closed", found->second->remoteAddress());
    connections_.erase(found);
    --closing_;
    // In the other two states an accept or a retry is already on its way.
    if (accepting_ == Accepting::Full) {
        startAccept();
    }
}

HttpServerConnection* HttpServer::oldestSilent(SteadyTime& since) const {
    HttpServerConnection* oldest = nullptr;
    for (const auto& [raw, connection] : connections_) {
        // Closed connections stay in the map until their posted erase and must not be picked for
        // eviction again.
        if (connection->phase() == HttpServerConnection::Phase::Closed ||
            !connection->hasSentNothing()) {
            continue;
        }
        if (oldest == nullptr || connection->acceptedAt() < since) {
            oldest = raw;
            since = connection->acceptedAt();
        }
    }
    return oldest;
}

// Idle connections must not keep a client that asks for something waiting: at
// the cap, the oldest one that has sent nothing gives way.
bool HttpServer::makeRoom() {
    SteadyTime since;
    HttpServerConnection* oldest = oldestSilent(since);
    // The null test comes first because `since` is set only when a connection was found.
    if (oldest == nullptr ||
        reactor_->timeProvider()->steadyNow() - since < kQuietBeforeEviction) {
        return false;
    }
    logf(kLog, log::Notice, "Connection limit %u reached, closing %s, which has sent nothing",
         maxConnections_, oldest->remoteAddress());
    // This calls back into notifyConnectionClosed, which posts the erase, so the pointer stays
    // valid through the call.
    oldest->close();
    return true;
}

}  // namespace quorvel
