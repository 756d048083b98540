#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/base/async_handle.h"
#include "foundation/net/socket_address.h"
#include "httpserver/server/http_upgrade_handler.h"
#include "httpserver/server/web_request_handler.h"
#include "tests/support/device/web_log.h"

namespace quorvel {
class AsyncSocketFactory;
class BufferChainAllocator;
class Reactor;
}  // namespace quorvel

namespace quorvel::testing::device {

class LongPollSession;
class WebSocketDeviceRelay;

// What the device's web server does with its requests: WebSocket upgrades on the
// service paths and the long-poll sessions. Reactor thread only, except
// refuseUpgrades.
class DeviceWebFront : public WebRequestHandler, public HttpUpgradeHandler {
public:
    static constexpr char kStreamingPath[] = "/streaming";
    static constexpr char kServicePathPrefix[] = "/ws/";
    static constexpr size_t kSessionIdDigits = 32;
    // Sessions open at once; more are answered 503.
    static constexpr size_t kMaxSessions = 16;

    DeviceWebFront(std::shared_ptr<Reactor> reactor, std::shared_ptr<AsyncSocketFactory> sockets,
                   std::shared_ptr<BufferChainAllocator> allocator, SocketAddress device,
                   WebLog& log);
    ~DeviceWebFront() override;

    bool handleRequest(const std::shared_ptr<WebRequest>& request) override;
    std::shared_ptr<UpgradeAcceptor> upgrade(const MessageHeaders& request,
                                             const Decision& decide) override;

    void refuseUpgrades(bool refuse) { refuseUpgrades_ = refuse; }
    // Ends every session and relay.
    void closeAll();

private:
    void serveStreaming(const std::shared_ptr<WebRequest>& request);
    std::shared_ptr<LongPollSession> sessionFor(const std::string& id);
    void onSessionEnded(const std::string& id);

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<AsyncSocketFactory> sockets_;
    std::shared_ptr<BufferChainAllocator> allocator_;
    SocketAddress device_;
    WebLog& log_;
    std::atomic<bool> refuseUpgrades_{false};
    std::map<std::string, std::shared_ptr<LongPollSession>> sessions_;
    // Ids of sessions that have ended: a late request on one is answered 404.
    std::set<std::string> ended_;
    size_t sessionsOpened_ = 0;
    std::vector<std::shared_ptr<WebSocketDeviceRelay>> relays_;
    AsyncHandle token_;
};

}  // namespace quorvel::testing::device
