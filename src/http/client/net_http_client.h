#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/diag/diagnostics_provider.h"
#include "http/client/http_client.h"

namespace quorvel {

class BufferChainAllocator;
class CookieStore;
class HttpConnectionPool;
class HttpConnectorFactory;
class Reactor;
class WebClientAuthenticator;

// The HTTP client: owns the connection pool of its requests and gives each new
// request the current authenticator, cookie store and User-Agent. Requests hold
// the reactor, pool and authenticator they were made with, so they outlive a
// dropped client safely. Reactor thread only (or under the reactor lock).
class NetHttpClient : public HttpClient, public DiagnosticsProvider {
public:
    static constexpr uint64_t kDefaultMaxConnections = 32;

    // maxConnections 0 means 32; maxConnectionsPerDestination 0 means no limit.
    NetHttpClient(std::shared_ptr<Reactor> reactor, std::shared_ptr<BufferChainAllocator> allocator,
                  std::shared_ptr<HttpConnectorFactory> connectorFactory,
                  uint64_t maxConnections = 0, uint64_t maxConnectionsPerDestination = 0);

    std::shared_ptr<WebClientRequest> createRequest(StringSection method, StringSection scheme,
                                                    StringSection authority,
                                                    StringSection path) override;
    std::shared_ptr<WebClientRequest> createRequestVia(StringSection method, StringSection scheme,
                                                       StringSection authority,
                                                       StringSection connectAuthority,
                                                       StringSection path) override;
    // Without a cookie store: a warning, nothing stored.
    void storeSessionCookie(StringSection domain, StringSection name, StringSection value) override;
    void setUserAgent(const std::string& userAgent) override { userAgent_ = userAgent; }
    std::string getUserAgent() override { return userAgent_; }

    // Requests made earlier keep what they were given.
    void setAuthenticator(std::shared_ptr<WebClientAuthenticator> authenticator);
    void setCookieStore(std::shared_ptr<CookieStore> store);
    const std::shared_ptr<HttpConnectionPool>& pool() const { return pool_; }

    // One member, "connectionPool".
    void writeDiagnostics(JsonBuilder& builder) override;

private:
    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<HttpConnectorFactory> connectorFactory_;
    std::shared_ptr<WebClientAuthenticator> authenticator_;
    std::shared_ptr<CookieStore> cookieStore_;
    std::shared_ptr<HttpConnectionPool> pool_;
    std::string userAgent_;
};

}  // namespace quorvel
