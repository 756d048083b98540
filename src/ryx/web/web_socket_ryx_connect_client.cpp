/*
 * Runs one connection attempt at a time: a WebSocket upgrade first, then a channel of a long-poll
 * session if no socket comes back. connect() arms the deadline and starts the upgrade; onUpgrade()
 * either finishes or moves on to the channel client, and onChannel() finishes with what that
 * yields. A non-empty completion_ marks an attempt as pending, and every callback that ends an
 * attempt empties it first. reset() abandons the attempt without calling the completion.
 */
#include "ryx/web/web_socket_ryx_connect_client.h"

#include <stdexcept>
#include <utility>

#include "foundation/log/logger.h"
#include "foundation/reactor/reactor.h"
#include "http/client/basic_web_service_client.h"
#include "http/client/http_web_socket_connector.h"
#include "http/message/percent_encoding.h"
#include "http/message/section_of.h"
#include "http/message/uri.h"
#include "http/websocket/web_socket_adapter.h"
#include "ryx/connection/socket_ryx_connection.h"
#include "ryx/web/generic_ryx_multiplex_client.h"
#include "ryx/web/http_ryx_client_transport.h"

namespace quorvel {
namespace {
const Logger kLog("wsconnect");
}  // namespace

const Duration WebSocketRyxConnectClient::kDefaultConnectDeadline = Duration::seconds(10);

// The deadline timer is built from the member reactor_, which is declared earlier, since the
// parameter has already been moved from.
WebSocketRyxConnectClient::WebSocketRyxConnectClient(
    std::shared_ptr<Reactor> reactor, std::shared_ptr<HttpClient> client,
    std::shared_ptr<BufferChainAllocator> allocator, std::shared_ptr<SamplePool> samplePool,
    std::shared_ptr<RandomSource> random, const std::string& host, bool secure)
    : reactor_(std::move(reactor)),
      webClient_(std::make_shared<BasicWebServiceClient>(
          std::move(client),
          makeUrl(sectionOf(secure ? "https" : "http"), sectionOf(host), sectionOf("/")))),
      allocator_(std::move(allocator)),
      samplePool_(std::move(samplePool)),
      random_(std::move(random)),
      deadline_(reactor_) {
    buildFallback();
}

WebSocketRyxConnectClient::WebSocketRyxConnectClient(
    std::shared_ptr<Reactor> reactor, std::shared_ptr<WebServiceClient> webClient,
    std::shared_ptr<BufferChainAllocator> allocator, std::shared_ptr<SamplePool> samplePool,
    std::shared_ptr<RandomSource> random)
    : reactor_(std::move(reactor)),
      webClient_(std::move(webClient)),
      allocator_(std::move(allocator)),
      samplePool_(std::move(samplePool)),
      random_(std::move(random)),
      deadline_(reactor_) {
    buildFallback();
}

WebSocketRyxConnectClient::~WebSocketRyxConnectClient() = default;

// Built once per client and not per attempt: reset() leaves the transport and multiplexer in
// place, which is what lets later fallbacks share a session.
void WebSocketRyxConnectClient::buildFallback() {
    transport_ =
        std::make_shared<HttpRyxClientTransport>(reactor_, webClient_, allocator_, random_);
    multiplexer_ =
        std::make_shared<GenericRyxMultiplexClient>(reactor_, transport_, allocator_, samplePool_);
    channelClient_ = multiplexer_->newConnectClient();
}

void WebSocketRyxConnectClient::connect(const Completion& completion) {
    if (completion_) {
        throw std::logic_error("Connect client can only be used once until reset");
    }
    // Keys and values are encoded before they are joined, so a '&' or '=' inside a value cannot
    // split the query. {a:1, b:2} gives "/ws/ryxserver?a=1&b=2".
    std::map<std::string, std::string> encoded;
    for (const auto& [key, value] : queryParameters_) {
        encoded.emplace(percentEncode(key), percentEncode(value));
    }
    const std::string path = appendQueryParameters(sectionOf(servicePath_), encoded);
    attempt_ = AsyncHandle();
    completion_ = completion;
    connector_ =
        std::make_shared<HttpWebSocketConnector>(reactor_, webClient_, random_, sectionOf(path));
    // Started once here and not restarted in onUpgrade(), so the upgrade and the fallback together
    // share one time limit.
    deadline_.start(
        connectDeadline_, [this] { onDeadline(); }, false);
    connector_->connect(makeDelegate<&WebSocketRyxConnectClient::onUpgrade>(this));
}

std::string WebSocketRyxConnectClient::targetName() {
    return webClient_->host();
}

// Keeps the service path, query parameters and deadline, so the next connect() uses the same
// settings.
void WebSocketRyxConnectClient::reset() {
    deadline_.cancel();
    connector_.reset();
    channelClient_->reset();
    completion_ = {};
}

void WebSocketRyxConnectClient::setServiceName(const std::string& name) {
    servicePath_ = name.empty() ? std::string(kDefaultServicePath) : "/ws/" + name;
}

void WebSocketRyxConnectClient::setQueryParameters(
    const std::map<std::string, std::string>& parameters) {
    if (&parameters != &queryParameters_) {
        queryParameters_ = parameters;
    }
    // The transport receives the unencoded values; the upgrade path picks them up at the next
    // connect().
    transport_->setQueryParameters(queryParameters_);
}

// An empty pointer means the upgrade failed, which is not yet a failure of the attempt:
// completion_ stays set and the deadline keeps running while the channel is tried.
void WebSocketRyxConnectClient::onUpgrade(const std::shared_ptr<WebSocket>& webSocket) {
    if (!completion_) {
        return;
    }
    if (webSocket) {
        finish(std::make_shared<SocketRyxConnection>(std::make_shared<WebSocketAdapter>(webSocket),
                                                     allocator_, samplePool_));
        return;
    }
    channelClient_->connect(makeDelegate<&WebSocketRyxConnectClient::onChannel>(this));
}

void WebSocketRyxConnectClient::onChannel(const std::shared_ptr<RyxConnection>& connection) {
    if (completion_) {
        finish(connection);
    }
}

void WebSocketRyxConnectClient::onDeadline() {
    logf(kLog, log::Notice, "Connection to %s not completed within %s", targetName(),
         connectDeadline_.toString());
    // The upgrade and the channel attempt are abandoned with their callbacks.
    const Completion completion = std::exchange(completion_, {});
    // Runs after the completion has been moved out, since reset() empties completion_, and before
    // it is called, so the caller may start a new attempt or release the client.
    reset();
    completion(nullptr);
}

void WebSocketRyxConnectClient::finish(const std::shared_ptr<RyxConnection>& connection) {
    deadline_.cancel();
    // The connector and the channel attempt are released outside their own
    // callbacks.
    reactor_->post(attempt_, [this] { reset(); });
    // Must stay the last statement: the completion may release this client. completion_ is emptied
    // before the call, so a connect() made from inside it is not rejected as a second use.
    std::exchange(completion_, {})(connection);
}

}  // namespace quorvel
