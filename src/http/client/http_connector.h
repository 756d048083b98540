#pragma once

#include <memory>
#include <string>

#include "foundation/base/async_handle.h"
#include "foundation/base/delegate.h"

namespace quorvel {

class AsyncSocket;
class WebClientAuthenticator;

// Opens the socket of one HTTP client connection: resolution, TCP, a proxy tunnel
// and TLS as the scheme and settings need. Reactor thread only. One connect per
// connector; the handler gets a neterror code and, with 0, the connected socket,
// and is not called once `handle` has been renewed or dropped.
class HttpConnector {
public:
    using ConnectHandler = Delegate<void(unsigned, const std::shared_ptr<AsyncSocket>&)>;

    virtual ~HttpConnector() = default;
    virtual void connect(const AsyncHandle& handle, const std::string& scheme,
                         const std::string& destination, const ConnectHandler& handler) = 0;
    // Requests go to a forwarding proxy, so request lines carry absolute URLs.
    virtual bool isViaProxy() = 0;
    // Empty without a proxy and once a tunnel is up.
    virtual std::shared_ptr<WebClientAuthenticator> proxyAuthenticator() = 0;
    // "http://proxy:port/" when a proxy is set, else empty.
    virtual std::string proxyUrl() = 0;
};

// Makes one connector per connection. Reactor thread only.
class HttpConnectorFactory {
public:
    virtual ~HttpConnectorFactory() = default;
    virtual std::shared_ptr<HttpConnector> create() = 0;
};

}  // namespace quorvel
