/*
 * Builds a connect client for tests out of real networking parts, from the bottom up: sockets, TLS
 * over them, connectors with a name resolver, an HTTP client and the WebSocket client on top. Each
 * networking layer is given the same reactor, and the HTTP and WebSocket layers also share one
 * buffer pool.
 */
#include "tests/support/device/web_connect_client.h"

#include "foundation/base/pseudo_random_source.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/net/asio_socket_factory.h"
#include "foundation/net/net_name_resolver.h"
#include "foundation/tls/async_ssl_socket_factory.h"
#include "http/client/net_http_client.h"
#include "http/client/net_http_connector.h"
#include "ryx/web/web_socket_ryx_connect_client.h"

namespace quorvel::testing::device {

std::shared_ptr<RyxConnectClient> makeWebConnectClient(const std::shared_ptr<AsioReactor>& reactor,
                                                       std::shared_ptr<SamplePool> samplePool,
                                                       const WebReach& reach) {
    const auto buffers = std::make_shared<BufferPool>(16 * 1024);
    const auto sockets = std::make_shared<AsioSocketFactory>(reactor);
    const auto tls = std::make_shared<AsyncSslSocketFactory>(reactor, sockets);
    // An empty caFile loads nothing, which leaves the TLS factory with the trust it was
    // constructed with.
    if (!reach.caFile.empty()) {
        tls->loadVerifyFile(reach.caFile);
    }
    const auto connectors = std::make_shared<NetHttpConnectorFactory>(
        reactor, sockets, tls, std::make_shared<NetNameResolver>(reactor));
    const auto http = std::make_shared<NetHttpClient>(reactor, buffers, connectors);
    return std::make_shared<WebSocketRyxConnectClient>(
        reactor, http, buffers, std::move(samplePool), std::make_shared<PseudoRandomSource>(),
        reach.authority, reach.secure);
}

}  // namespace quorvel::testing::device
