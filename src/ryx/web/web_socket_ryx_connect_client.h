#pragma once

#include <map>
#include <memory>
#include <string>

#include "foundation/base/async_handle.h"
#include "foundation/base/time.h"
#include "foundation/reactor/reactor_timer.h"
#include "ryx/connect/ryx_connect_client.h"

namespace quorvel {

class BufferChainAllocator;
class GenericRyxMultiplexClient;
class HttpClient;
class HttpRyxClientTransport;
class HttpWebSocketConnector;
class RandomSource;
class Reactor;
class SamplePool;
class WebServiceClient;
class WebSocket;

// Connections to a device through its web server: each attempt asks for a
// WebSocket upgrade on the service path and, when that does not succeed, takes a
// channel of the client's long-poll session instead (opened by the first fallback
// and shared by the later ones while it lives). The caller gets a socket
// connection over the WebSocket, a channel connection, or an empty pointer when
// both fail. An attempt, fallback included, that has not completed within the
// connect deadline fails: a web server that never answers would otherwise hold it
// for the HTTP client's own, much longer, limits. Plain http is used only where the
// caller asks for it; https keeps the HTTP client's certificate checks. Reactor
// thread only; the completion comes on a later reactor turn and may release the
// client.
class WebSocketRyxConnectClient : public RyxConnectClient {
public:
    static constexpr char kDefaultServicePath[] = "/ws/ryxserver";
    static const Duration kDefaultConnectDeadline;

    WebSocketRyxConnectClient(std::shared_ptr<Reactor> reactor, std::shared_ptr<HttpClient> client,
                              std::shared_ptr<BufferChainAllocator> allocator,
                              std::shared_ptr<SamplePool> samplePool,
                              std::shared_ptr<RandomSource> random, const std::string& host,
                              bool secure);
    WebSocketRyxConnectClient(std::shared_ptr<Reactor> reactor,
                              std::shared_ptr<WebServiceClient> webClient,
                              std::shared_ptr<BufferChainAllocator> allocator,
                              std::shared_ptr<SamplePool> samplePool,
                              std::shared_ptr<RandomSource> random);
    ~WebSocketRyxConnectClient() override;
    WebSocketRyxConnectClient(const WebSocketRyxConnectClient&) = delete;
    WebSocketRyxConnectClient& operator=(const WebSocketRyxConnectClient&) = delete;

    // Throws std::logic_error "Connect client can only be used once until reset"
    // while an attempt is pending.
    void connect(const Completion& completion) override;
    std::string targetName() override;
    void reset() override;
    void disconnect() override {}
    // Empty: "/ws/ryxserver"; otherwise "/ws/" and the name.
    void setServiceName(const std::string& name) override;
    // Appended, percent-encoded, to the upgrade path and the long-poll session URL.
    void setQueryParameters(const std::map<std::string, std::string>& parameters);
    // For the attempts started from now on.
    void setConnectDeadline(const Duration& deadline) { connectDeadline_ = deadline; }

    const std::string& servicePath() const { return servicePath_; }

private:
    void buildFallback();
    void onUpgrade(const std::shared_ptr<WebSocket>& webSocket);
    void onChannel(const std::shared_ptr<RyxConnection>& connection);
    void finish(const std::shared_ptr<RyxConnection>& connection);
    void onDeadline();

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<WebServiceClient> webClient_;
    std::shared_ptr<BufferChainAllocator> allocator_;
    std::shared_ptr<SamplePool> samplePool_;
    std::shared_ptr<RandomSource> random_;
    Completion completion_;
    std::shared_ptr<HttpWebSocketConnector> connector_;
    std::shared_ptr<GenericRyxMultiplexClient> multiplexer_;
    std::shared_ptr<RyxConnectClient> channelClient_;
    // Renewed by every attempt, so the clean-up posted after one completion never
    // reaches an attempt started later.
    AsyncHandle attempt_;
    std::shared_ptr<HttpRyxClientTransport> transport_;
    std::string servicePath_ = kDefaultServicePath;
    std::map<std::string, std::string> queryParameters_;
    Duration connectDeadline_ = kDefaultConnectDeadline;
    ReactorTimer deadline_;
};

}  // namespace quorvel
