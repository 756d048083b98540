#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "foundation/base/async_handle.h"
#include "foundation/base/delegate.h"
#include "foundation/base/time.h"
#include "foundation/buffers/buffer_chain_ptr.h"
#include "foundation/buffers/data_pipeline.h"
#include "foundation/diag/diagnostics_provider.h"
#include "foundation/net/async_socket.h"
#include "foundation/reactor/reactor_timer.h"
#include "http/message/web_encoding_parser.h"

namespace quorvel {

class BufferChainAllocator;
class HttpConnector;
class MessageHeaders;
class NetHttpClientRequest;
class NetHttpClientResponse;
class Reactor;
class WebClientAuthenticator;

// One HTTP/1.1 connection to one destination, carrying one exchange at a time:
// it writes the request head and body (plain or chunked), reads the response head
// and body, reports to the request and the response, and gives itself back to the
// pool through its release handler, kept for the next request or to be closed.
// While idle it keeps a receive outstanding, so a server closing it is noticed,
// and releases itself after the idle timeout.
//
// Made by the pool through make_shared; reactor thread only. The request and the
// response are held weakly. After destruction no socket, timer or connector
// completion reaches it.
class HttpClientConnection : public std::enable_shared_from_this<HttpClientConnection>,
                             public DiagnosticsProvider {
public:
    enum State : uint32_t { NotConnected = 0, Connecting = 1, Connected = 2, Failed = 3 };
    using ReleaseHandler = Delegate<void(HttpClientConnection*, bool close)>;

    static constexpr uint64_t kHeadBufferBytes = 4096;
    static const Duration kIdleTimeout;

    HttpClientConnection(std::shared_ptr<Reactor> reactor,
                         std::shared_ptr<BufferChainAllocator> allocator,
                         std::shared_ptr<HttpConnector> connector, const std::string& protocol,
                         const std::string& destination);
    ~HttpClientConnection() override;
    HttpClientConnection(const HttpClientConnection&) = delete;
    HttpClientConnection& operator=(const HttpClientConnection&) = delete;

    // Asks the connector for a socket; `handler` is called once with the outcome
    // (never inside this call). A failed connection releases itself with close.
    void connect(const Delegate<void(bool)>& handler);
    // Sends one request: its head (rewritten for a forwarding proxy) and `body`,
    // which must stay valid until the exchange ends; with `chunked`, or when the
    // head's Content-Length exceeds `bodyLength`, the rest comes through bodySink().
    // Throws BadFormatError "Badly formatted number field", before anything is
    // sent, when the head's Content-Length is not a decimal number.
    void startRequest(const std::shared_ptr<NetHttpClientRequest>& request, const uint8_t* body,
                      uint64_t bodyLength, bool chunked, const Duration& responseTimeout,
                      const Duration& bodyTimeout);
    // Ends the current exchange as failed, without telling the request or the
    // response; the connection is closed.
    void abort();
    // Moves the socket out, its operations cancelled; the connection will close.
    std::shared_ptr<AsyncSocket> takeSocket();
    // What was read past the current response's head when that response has no
    // body; empty otherwise and once the exchange is over.
    std::span<const uint8_t> bytesPastHead() const;

    const std::string& protocol() const { return protocol_; }
    const std::string& destination() const { return destination_; }
    const std::string& logPrefix() const { return logPrefix_; }
    State state() const { return state_; }
    bool closeConnection() const { return closeConnection_; }
    void setCloseConnection(bool close) { closeConnection_ = close; }
    // 0: no idle timer.
    void setIdleTimeout(const Duration& timeout) { idleTimeout_ = timeout; }
    void setReleaseHandler(const ReleaseHandler& handler) { releaseHandler_ = handler; }
    const std::shared_ptr<DataSinkImpl<BufferChainPtr>>& bodySink() const { return bodySink_; }
    const std::shared_ptr<DataSourceImpl<BufferChainPtr>>& bodySource() const {
        return bodySource_;
    }
    std::shared_ptr<WebClientAuthenticator> proxyAuthenticator();
    std::string proxyUrl();

    void writeDiagnostics(JsonBuilder& builder) override;

private:
    void onConnected(unsigned code, const std::shared_ptr<AsyncSocket>& socket);
    void onHeadersSent(size_t bytes, int error);
    void sendBody();
    void onBodySent(size_t bytes, int error);
    void onEndMarkerSent(size_t bytes, int error);
    void armResponseTimer();
    void onResponseTimeout();
    void onIdleTimeout();

    void startReceive();
    void onReceive(size_t bytes, int error, bool endOfStream);
    std::shared_ptr<NetHttpClientResponse> parseResponseHead(uint64_t bytes);
    void processResponseHead(const MessageHeaders& head);
    void feedParser(uint64_t count);
    void deliverBody();
    void onPeerClosed();

    // Tells the response (when there is one) and the request, and closes.
    void failRequest(unsigned code);
    void finish(bool success);
    void reset();
    void freshBodyLinks();
    void releaseSelf(bool close);

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<BufferChainAllocator> allocator_;
    std::shared_ptr<HttpConnector> connector_;
    std::shared_ptr<AsyncSocket> socket_;
    std::string protocol_;
    std::string destination_;
    ReleaseHandler releaseHandler_;
    State state_ = NotConnected;
    Delegate<void(bool)> connectHandler_;
    std::weak_ptr<NetHttpClientRequest> request_;
    std::weak_ptr<NetHttpClientResponse> response_;
    // Between startRequest and finish; counts exchanges so that code running after
    // a handler can tell that the handler ended the exchange.
    bool exchangeActive_ = false;
    uint64_t exchangeCount_ = 0;
    bool closeConnection_ = false;
    Duration responseTimeout_;
    Duration bodyTimeout_;
    ReactorTimer responseTimer_;
    ReactorTimer idleTimer_;

    // Sending.
    std::unique_ptr<MessageHeaders> proxyHead_;
    bool chunkedSend_ = false;
    bool expectMoreData_ = false;
    bool sendingHeaders_ = false;
    BufferChainPtr sendChain_;
    bool sentEndMarker_ = false;
    bool requestSent_ = false;
    std::vector<ConstBuffer> sendBuffers_;
    std::array<char, 64> chunkHeader_{};

    // Receiving.
    std::unique_ptr<char[]> headerBuf_;
    uint64_t headerCount_ = 0;
    // Where the current response's head ends in headerBuf_.
    uint64_t headEnd_ = 0;
    bool receivedHeaders_ = false;
    bool expectResponseBody_ = false;
    bool chunkedResponse_ = false;
    uint64_t rspContentLength_ = 0;
    bool haveRspContentLength_ = false;
    std::unique_ptr<WebEncodingParser> parser_;
    uint64_t totalReceived_ = 0;
    bool receiving_ = false;
    bool peerClosed_ = false;
    std::vector<MutableBuffer> receiveBuffers_;

    std::shared_ptr<DataSourceImpl<BufferChainPtr>> bodySource_;
    std::shared_ptr<DataSinkImpl<BufferChainPtr>> bodySink_;
    std::string logPrefix_;
    AsyncHandle handle_;
    Duration idleTimeout_;
};

}  // namespace quorvel
