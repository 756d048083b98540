#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/base/async_handle.h"
#include "foundation/base/delegate.h"
#include "foundation/base/string_section.h"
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
// and body (reading past interim 1xx heads to the final one), reports to the
// request and the response, and gives itself back to the pool through its release
// handler, kept for the next request or to be closed. Every send has a deadline, so
// a peer that stops reading an upload fails the exchange instead of holding it.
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
    // Interim (1xx) heads read past before the final response; more is a bad peer.
    static constexpr uint64_t kMaxInterimResponses = 16;
    static const Duration kIdleTimeout;
    // How long one send (the head, a body piece, the end marker) may stay outstanding.
    static const Duration kSendTimeout;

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
    bool closeConnection() const { return exchange_.closeConnection; }
    void setCloseConnection(bool close) { exchange_.closeConnection = close; }
    // 0: no idle timer.
    void setIdleTimeout(const Duration& timeout) { idleTimeout_ = timeout; }
    // 0: sends have no deadline.
    void setSendTimeout(const Duration& timeout) { sendTimeout_ = timeout; }
    void setReleaseHandler(const ReleaseHandler& handler) { releaseHandler_ = handler; }
    const std::shared_ptr<DataSinkImpl<BufferChainPtr>>& bodySink() const {
        return exchange_.bodySink;
    }
    const std::shared_ptr<DataSourceImpl<BufferChainPtr>>& bodySource() const {
        return exchange_.bodySource;
    }
    std::shared_ptr<WebClientAuthenticator> proxyAuthenticator();
    std::string proxyUrl();

    void writeDiagnostics(JsonBuilder& builder) override;

private:
    // Where the exchange's request stands. Idle: no exchange.
    enum class SendState { Idle, Head, AwaitingBody, BodyPiece, EndMarker, Sent };
    // Where its response stands: reading the head, then a head without a body or
    // the body.
    enum class ReadState { Head, Bodiless, Body };
    // How the response body ends.
    enum class Framing { UntilClose, Length, Chunked };

    // What a response head says about the connection and the body after it.
    struct ResponseFields {
        bool connectionPresent = false;
        bool close = false;
        bool keepAlive = false;
        std::optional<StringSection> encoding;
        std::optional<StringSection> length;
    };

    // Where a head ends in headBuffer_ and where what follows it starts.
    struct HeadEnd {
        uint64_t end = 0;
        uint64_t next = 0;
    };

    // The data of one exchange, replaced as a whole when the exchange ends.
    struct Exchange {
        SendState send = SendState::Idle;
        ReadState read = ReadState::Head;
        // Renewed with the exchange: code running after a handler holds a stub to
        // tell whether the handler ended the exchange.
        AsyncHandle alive;
        std::weak_ptr<NetHttpClientRequest> request;
        std::weak_ptr<NetHttpClientResponse> response;
        bool closeConnection = false;
        bool peerClosed = false;
        Duration responseTimeout;
        Duration bodyTimeout;
        // Sending.
        std::unique_ptr<MessageHeaders> proxyHead;
        bool chunkedSend = false;
        // Body bytes still come through bodySink after the head.
        bool streamedBody = false;
        // Receiving.
        uint64_t headerCount = 0;
        // Where the current response's head ends in headBuffer_.
        uint64_t headEnd = 0;
        uint64_t interimResponses = 0;
        Framing framing = Framing::UntilClose;
        uint64_t contentLength = 0;
        std::unique_ptr<WebEncodingParser> parser;
        uint64_t totalReceived = 0;
        std::shared_ptr<DataSourceImpl<BufferChainPtr>> bodySource;
        std::shared_ptr<DataSinkImpl<BufferChainPtr>> bodySink;
    };

    static const char* nameOf(SendState state);
    static const char* nameOf(ReadState state);
    static const char* nameOf(Framing framing);

    void onConnected(unsigned code, const std::shared_ptr<AsyncSocket>& socket);
    // Sending: one send outstanding at a time, each with its deadline; onSent is the
    // one completion and moves the send state on.
    void startSend(SendState next);
    void onSent(size_t bytes, int error);
    void sendBody();
    void sendBodyPiece();
    void onSendTimeout();
    void armResponseTimer();
    void onResponseTimeout();
    void onIdleTimeout();

    // Receiving: onReceive is the one completion and dispatches on the read state.
    void startReceive();
    void startHeadReceive();
    void startBodyReceive();
    void onReceive(size_t bytes, int error, bool endOfStream);
    void onIdleReceive(size_t bytes);
    void readHead(uint64_t bytes);
    std::optional<HeadEnd> findHeadEnd() const;
    void awaitMoreHead();
    std::shared_ptr<NetHttpClientResponse> makeResponse(const HeadEnd& head);
    void discardInterimHead(const HeadEnd& head);
    void acceptResponse(const std::shared_ptr<NetHttpClientResponse>& response,
                        const HeadEnd& head);
    bool handOver(const std::shared_ptr<NetHttpClientResponse>& response);
    void processResponseHead(const MessageHeaders& head);
    static ResponseFields responseFieldsOf(const MessageHeaders& head, const char* connectionField);
    void decideKeepAlive(const MessageHeaders& head, const char* connectionField,
                         const ResponseFields& fields);
    void decideFraming(const ResponseFields& fields);
    void startBody(const HeadEnd& head);
    void feedParser(uint64_t count);
    void deliverBody();
    void onPeerClosed();

    // Tells the response (when there is one) and the request, and closes.
    void failRequest(unsigned code);
    void finish(bool success);
    void reset();
    Exchange freshExchange();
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
    ReactorTimer responseTimer_;
    ReactorTimer sendTimer_;
    ReactorTimer idleTimer_;

    // The memory outstanding socket operations read and write: it outlives the
    // exchange that started them.
    std::unique_ptr<char[]> headBuffer_;
    bool receiving_ = false;
    std::vector<MutableBuffer> receiveBuffers_;
    BufferChainPtr sendChain_;
    std::vector<ConstBuffer> sendBuffers_;
    std::array<char, 64> chunkHeader_{};

    Exchange exchange_;
    std::string logPrefix_;
    AsyncHandle handle_;
    Duration idleTimeout_;
    Duration sendTimeout_;
};

}  // namespace quorvel
