/*
 * Builds HTTP requests that share one connection pool. Both ways to create a request end in
 * createRequestVia(), which passes on the reactor, the pool and the current authenticator, then
 * adds the cookie store and User-Agent if they are set. These settings are read at that moment, so
 * they must be in place before the requests that need them are created. A session cookie from the
 * caller goes straight into the cookie store, which earlier requests may share.
 */
#include "http/client/net_http_client.h"

#include "foundation/log/logger.h"
#include "http/client/http_connection_pool.h"
#include "http/client/net_http_client_request.h"
#include "http/cookies/cookie_store.h"

namespace quorvel {

namespace {
const Logger kLog("nethttpclient");
}  // namespace

// pool_ is built from the members reactor_ and connectorFactory_, because the parameters have been
// moved from by then. Both must stay declared before pool_ in the class, or it would receive empty
// pointers.
NetHttpClient::NetHttpClient(std::shared_ptr<Reactor> reactor,
                             std::shared_ptr<BufferChainAllocator> allocator,
                             std::shared_ptr<HttpConnectorFactory> connectorFactory,
                             uint64_t maxConnections, uint64_t maxConnectionsPerDestination)
    : reactor_(std::move(reactor)),
      connectorFactory_(std::move(connectorFactory)),
      pool_(std::make_shared<HttpConnectionPool>(
          reactor_, std::move(allocator), connectorFactory_,
          maxConnections != 0 ? maxConnections : kDefaultMaxConnections,
          maxConnectionsPerDestination)) {}

std::shared_ptr<WebClientRequest> NetHttpClient::createRequest(StringSection method,
                                                               StringSection scheme,
                                                               StringSection authority,
                                                               StringSection path) {
    // With authority given twice, the connection goes to the same host and port that the Host
    // field names.
    return createRequestVia(method, scheme, authority, authority, path);
}

std::shared_ptr<WebClientRequest> NetHttpClient::createRequestVia(StringSection method,
                                                                  StringSection scheme,
                                                                  StringSection authority,
                                                                  StringSection connectAuthority,
                                                                  StringSection path) {
    auto request = std::make_shared<NetHttpClientRequest>(
        reactor_, pool_, authenticator_, method, scheme, authority, connectAuthority, path);
    if (cookieStore_) {
        request->setCookieStore(cookieStore_);
    }
    if (!userAgent_.empty()) {
        request->setUserAgent(userAgent_);
    }
    return request;
}

void NetHttpClient::storeSessionCookie(StringSection domain, StringSection name,
                                       StringSection value) {
    if (!cookieStore_) {
        logf(kLog, log::Warning, "storeSessionCookie: No cookie store!");
        return;
    }
    cookieStore_->storeCookie(domain, name, value);
}

void NetHttpClient::setAuthenticator(std::shared_ptr<WebClientAuthenticator> authenticator) {
    authenticator_ = std::move(authenticator);
}

void NetHttpClient::setCookieStore(std::shared_ptr<CookieStore> store) {
    cookieStore_ = std::move(store);
}

void NetHttpClient::writeDiagnostics(JsonBuilder& builder) {
    JsonBuilder pool = builder.addNewField("connectionPool");
    pool_->writeDiagnostics(pool);
}

}  // namespace quorvel
