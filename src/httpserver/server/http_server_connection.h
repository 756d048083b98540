#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/async_handle.h"
#include "foundation/base/buffer_regions.h"
#include "foundation/base/delegate.h"
#include "foundation/base/time.h"
#include "foundation/buffers/buffer_chain.h"
#include "foundation/buffers/buffer_chain_ptr.h"
#include "foundation/buffers/data_pipeline.h"
#include "foundation/net/socket_address.h"
#include "foundation/reactor/reactor_timer.h"
#include "http/message/web_encoding_parser.h"
#include "http/websocket/http_connection.h"
#include "httpserver/server/http_connection_control.h"
#include "httpserver/server/http_request.h"
#include "httpserver/server/http_upgrade_handler.h"
#include "httpserver/server/request_head_buffer.h"
#include "httpserver/server/server_response_writer.h"

namespace quorvel {

class AsyncSocket;
class RandomSource;
class Reactor;
class WebRequestHandler;

// One accepted connection of the HTTP server: reads request heads into a fixed
// buffer and bodies through a body parser, hands each request to the handler,
// sends its response (plain, or chunk framed for HTTP/1.1 when no length is
// known) and keeps HTTP/1.1 connections for further requests. Requests that a
// client sends before the previous answer is out wait in the head buffer and are
// served in order. Reactor thread only.
//
// The connection drives the exchange: RequestHeadBuffer and its scanner find each
// head, the body parsers decode bodies, ServerResponseWriter writes answers.
//
// The server owns the connection; requests and responses reach it through weak
// references. Once reset, the connection calls its close delegate and does
// nothing more; the socket closes when the connection is destroyed.
class HttpServerConnection : public HttpConnectionControl,
                             public HttpConnection,
                             public std::enable_shared_from_this<HttpServerConnection>,
                             private ServerResponseWriter::Owner {
public:
    static constexpr uint64_t kHeadBufferBytes = RequestHeadBuffer::kBytes;
    // How long the connection waits for the client to send or to take bytes (an
    // idle keep-alive connection, a head or body that stalls, an answer nobody
    // reads) before it closes. Waiting for the handler's answer is not counted.
    static constexpr Duration kIdleTimeout = Duration::seconds(60);
    // How long a whole request head may take, however steadily its bytes trickle
    // in: from the accept for the first head, from its first byte for a later
    // one. Shorter than the idle deadline, so that connections which hold a slot
    // without asking for anything go first.
    static constexpr Duration kHeadTimeout = Duration::seconds(10);

    // Reading heads, reading the current request's body, waiting for the current
    // response with the body complete, or reset for good.
    enum class Phase { Head, Body, Waiting, Closed };

    using CloseDelegate = Delegate<void(HttpServerConnection*)>;

    HttpServerConnection(std::shared_ptr<AsyncSocket> socket, std::shared_ptr<Reactor> reactor,
                         std::shared_ptr<RandomSource> randomSource, const SocketAddress& remote,
                         std::string scheme, std::shared_ptr<BufferChainAllocator> allocator,
                         const std::shared_ptr<WebRequestHandler>& handler, CloseDelegate onClosed);
    ~HttpServerConnection() override;
    HttpServerConnection(const HttpServerConnection&) = delete;
    HttpServerConnection& operator=(const HttpServerConnection&) = delete;

    void setUpgradeHandler(const std::shared_ptr<HttpUpgradeHandler>& handler);
    void setIdleTimeout(const Duration& timeout) { idleTimeout_ = timeout; }
    void setHeadTimeout(const Duration& timeout) { headTimeout_ = timeout; }
    // The first read.
    void start();
    // Closes at once, whatever it is doing; the server uses it to make room.
    void close();

    void startResponse() override;
    void abortResponse() override;
    std::shared_ptr<AsyncSocket> detachSocket() override;

    Phase phase() const { return phase_; }
    const SocketAddress& remoteAddress() const { return remote_; }
    // No byte has come from the client since the accept.
    bool hasSentNothing() const { return !heardFrom_; }
    SteadyTime acceptedAt() const { return acceptedAt_; }
    static const char* phaseName(Phase phase);

private:
    // The data of one request and its response, replaced as a whole.
    struct Exchange {
        std::shared_ptr<HttpRequest> request;
        std::unique_ptr<WebEncodingParser> parser;
        // Body bytes that came through the parser so far.
        uint64_t bodyBytes = 0;
        // The parser's surplus already handed back to the head buffer.
        uint64_t surplusReturned = 0;
        // When the head being read began; empty once it is whole, and between
        // requests until a byte of the next head arrives.
        std::optional<SteadyTime> headBegan;
        bool continueDue = false;
        std::shared_ptr<DataSourceImpl<BufferChainPtr>> bodySource;
        std::shared_ptr<DataSinkImpl<BufferChainPtr>> responseSink;
    };

    void beginExchange();
    void retireExchange();
    void startRead();
    void receiveIntoHead();
    void receiveIntoParser();
    void onReceive(size_t bytes, int error, bool endOfStream);
    void onParserReceive(size_t bytes, int error, bool endOfStream);
    bool readFailed(int error, bool endOfStream);
    void endOfInput();
    void processHeaderData();
    void refuse(const HttpStatus& status, const char* text);
    void beginRequest(uint64_t headLength);
    void dispatchRequest();
    void handleUpgrade();
    void onUpgradeDecision(bool accepted, const WebResponseInfo& info,
                           HttpUpgradeHandler::UpgradeAcceptor* acceptor);
    void replyAndClose(const HttpStatus& status, const char* text);
    void feedBufferedBody();
    bool processBody(uint64_t count);
    void pumpRequestBody();
    void endRequestBody();
    void sendContinue();
    void sendResponseBody();
    void finishResponse();
    // ServerResponseWriter::Owner.
    void onClientTookBytes() override;
    void onResponseWritten() override;
    void onRefusalWritten() override;
    void onWriteFailed() override;
    void onBodyMismatch() override;
    void failExchange(unsigned requestError, uint32_t sinkError);
    void resetConnection();
    void noteActivity();
    void armDeadline();
    void onDeadline();
    bool waitsOnClient() const;
    const std::string& prefix() const { return prefix_; }

    std::shared_ptr<AsyncSocket> socket_;
    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<RandomSource> randomSource_;
    SocketAddress remote_;
    // "[address:port]", the start of this connection's log lines.
    std::string prefix_;
    SocketAddress local_;
    std::string scheme_;
    std::shared_ptr<BufferChainAllocator> allocator_;
    std::weak_ptr<WebRequestHandler> handler_;
    std::weak_ptr<HttpUpgradeHandler> upgradeHandler_;
    CloseDelegate onClosed_;
    RequestHeadBuffer head_;
    bool readPending_ = false;
    // The client has closed its sending side: what it asked for is still
    // answered, then the connection closes.
    bool peerClosed_ = false;
    bool heardFrom_ = false;
    Phase phase_ = Phase::Head;
    Exchange exchange_;
    // The previous request's exchange, released when the next one retires.
    Exchange retired_;
    std::shared_ptr<HttpUpgradeHandler::UpgradeAcceptor> upgradeAcceptor_;
    std::vector<MutableBuffer> receiveList_;
    ServerResponseWriter writer_;
    Duration idleTimeout_ = kIdleTimeout;
    Duration headTimeout_ = kHeadTimeout;
    // Armed once per deadline, not per completion: each expiry checks how long
    // the client has really been quiet, and how long the head has taken.
    ReactorTimer deadlineTimer_;
    SteadyTime acceptedAt_;
    SteadyTime lastActivity_;
    AsyncHandle liveness_;
};

}  // namespace quorvel
