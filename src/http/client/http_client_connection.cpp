#include "http/client/http_client_connection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "foundation/base/bad_format_error.h"
#include "foundation/buffers/buffer_chain.h"
#include "foundation/log/logger.h"
#include "foundation/net/socket_functions.h"
#include "foundation/reactor/reactor.h"
#include "http/client/http_connector.h"
#include "http/client/net_error.h"
#include "http/client/net_http_client_request.h"
#include "http/client/net_http_client_response.h"
#include "http/message/chunked_encoding_parser.h"
#include "http/message/http_constants.h"
#include "http/message/lexical.h"
#include "http/message/loggable_head.h"
#include "http/message/message_headers.h"
#include "http/message/plain_encoding_parser.h"
#include "http/message/section_of.h"

namespace quorvel {

namespace {

const Logger kLog("httpclient");
const Logger kMessageLog("httpmsg");

constexpr const char* kEndMarker = "0\r\n\r\n";

std::string addressText(const SocketAddress& address) {
    std::ostringstream out;
    out << address;
    return out.str();
}

std::string pointerText(const void* pointer) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", pointer);
    return text;
}

// Whether a response lets the connection carry another exchange, from its version
// and its connection field (a comma-separated token list).
bool keepsConnection(const MessageHeaders& head, const char* fieldName, bool& fieldPresent) {
    bool close = false;
    bool keepAlive = false;
    fieldPresent = false;
    for (const auto& field : head) {
        if (!equalsIgnoreCase(field.name(), fieldName)) {
            continue;
        }
        fieldPresent = true;
        StringSection tokens = field.value();
        while (!tokens.empty()) {
            const StringSection token = splitAtChar(tokens, ',', true);
            close = close || equalsIgnoreCase(token, "close");
            keepAlive = keepAlive || equalsIgnoreCase(token, "keep-alive");
        }
    }
    if (close) {
        return false;
    }
    return head.version() == std::string_view(httpversion::Http11) || keepAlive;
}

}  // namespace

const Duration HttpClientConnection::kIdleTimeout = Duration::seconds(30);

HttpClientConnection::HttpClientConnection(std::shared_ptr<Reactor> reactor,
                                           std::shared_ptr<BufferChainAllocator> allocator,
                                           std::shared_ptr<HttpConnector> connector,
                                           const std::string& protocol,
                                           const std::string& destination)
    : reactor_(std::move(reactor)),
      allocator_(std::move(allocator)),
      connector_(std::move(connector)),
      protocol_(protocol),
      destination_(destination),
      responseTimer_(reactor_),
      idleTimer_(reactor_),
      headerBuf_(new char[kHeadBufferBytes]),
      logPrefix_("[" + pointerText(this) + "]"),
      idleTimeout_(kIdleTimeout) {
    freshBodyLinks();
}

// Cancel before letting go: another holder may keep the socket alive, and its
// completions must not reach this connection once it is gone.
HttpClientConnection::~HttpClientConnection() {
    closeSocket(socket_);
}

void HttpClientConnection::freshBodyLinks() {
    bodySource_ = std::make_shared<DataSourceImpl<BufferChainPtr>>();
    bodySource_->setReadyCallback(makeDelegate<&HttpClientConnection::deliverBody>(this));
    bodySink_ = std::make_shared<DataSinkImpl<BufferChainPtr>>();
    bodySink_->setReadyCallback(makeDelegate<&HttpClientConnection::sendBody>(this));
}

std::shared_ptr<WebClientAuthenticator> HttpClientConnection::proxyAuthenticator() {
    return connector_->proxyAuthenticator();
}

std::string HttpClientConnection::proxyUrl() {
    return connector_->proxyUrl();
}

void HttpClientConnection::connect(const Delegate<void(bool)>& handler) {
    logf(kLog, log::Debug, "%s Connecting to %s://%s...", logPrefix_, protocol_, destination_);
    state_ = Connecting;
    connectHandler_ = handler;
    connector_->connect(handle_, protocol_, destination_,
                        makeDelegate<&HttpClientConnection::onConnected>(this));
}

void HttpClientConnection::onConnected(unsigned code, const std::shared_ptr<AsyncSocket>& socket) {
    if (code != neterror::NoError || !socket) {
        state_ = Failed;
        logf(kLog, log::Debug, "%s Connection to %s://%s failed: %s", logPrefix_, protocol_,
             destination_, neterror::toString(code));
    } else {
        socket_ = socket;
        state_ = Connected;
        logPrefix_ = "[" + pointerText(this) + ": " + addressText(socket_->localAddress()) + "->" +
                     addressText(socket_->remoteAddress()) + "]";
        logf(kLog, log::Debug, "%s Connection to %s://%s succeeded", logPrefix_, protocol_,
             destination_);
    }
    // Keeps this connection alive should the handler drop its last reference.
    const auto self = shared_from_this();
    if (connectHandler_) {
        std::exchange(connectHandler_, {})(state_ == Connected);
    }
    if (state_ != Connected) {
        releaseSelf(true);
    } else {
        startReceive();
    }
}

void HttpClientConnection::startRequest(const std::shared_ptr<NetHttpClientRequest>& request,
                                        const uint8_t* body, uint64_t bodyLength, bool chunked,
                                        const Duration& responseTimeout,
                                        const Duration& bodyTimeout) {
    const MessageHeaders* head = &request->headers();
    if (connector_->isViaProxy()) {
        proxyHead_ = std::make_unique<MessageHeaders>(head->method(), sectionOf(request->url()),
                                                      head->version());
        head->copyFieldsTo(*proxyHead_);
        if (proxyHead_->find(httpheader::ProxyConnection) == proxyHead_->end()) {
            proxyHead_->addField(sectionOf(httpheader::ProxyConnection), sectionOf("Keep-Alive"));
        }
        head = proxyHead_.get();
    }
    // Throws before anything goes out.
    const uint64_t declaredLength = head->contentLength();

    logf(kLog, log::Debug, "%s Starting request: '%s %s' with %u bytes of data", logPrefix_,
         head->method().view(), head->targetPath().view(), bodyLength);
    logf(kMessageLog, log::Debug, "to %s:\n%s", destination_, loggableHead(*head));
    idleTimer_.cancel();

    sendBuffers_.clear();
    sendBuffers_.push_back({head->data(), static_cast<size_t>(head->size())});
    if (bodyLength > 0) {
        sendBuffers_.push_back({body, static_cast<size_t>(bodyLength)});
    }
    sendingHeaders_ = true;
    exchangeActive_ = true;
    request_ = request;
    chunkedSend_ = chunked;
    responseTimeout_ = responseTimeout;
    bodyTimeout_ = bodyTimeout;
    expectMoreData_ = chunked || declaredLength > bodyLength;
    socket_->send(sendBuffers_.data(), sendBuffers_.size(),
                  makeDelegate<&HttpClientConnection::onHeadersSent>(this));
}

void HttpClientConnection::onHeadersSent(size_t bytes, int error) {
    sendingHeaders_ = false;
    if (error != 0) {
        logf(kLog, log::Notice, "%s Send failed with code %d", logPrefix_, error);
        failRequest(neterror::WriteFailed);
        return;
    }
    logf(kLog, log::Debug, "%s Finished sending %u bytes", logPrefix_, bytes);
    if (!expectMoreData_) {
        requestSent_ = true;
        armResponseTimer();
        return;
    }
    sendBody();
}

void HttpClientConnection::sendBody() {
    if (state_ != Connected || sendChain_ || sendingHeaders_ || !exchangeActive_) {
        logf(kLog, log::Spam, "%s Not connected or send still in progress", logPrefix_);
        return;
    }
    if (bodySink_->hasInput()) {
        sendChain_ = bodySink_->element();
        bodySink_->discard();
        sendBuffers_.clear();
        if (chunkedSend_) {
            sendBuffers_.push_back({});
        }
        uint64_t total = 0;
        for (BufferHeader* part = sendChain_.get()->first(); part != nullptr; part = part->next) {
            if (part->size > 0) {
                sendBuffers_.push_back({part->data(), part->size});
                total += part->size;
            }
        }
        if (chunkedSend_) {
            const int length =
                std::snprintf(chunkHeader_.data(), chunkHeader_.size(), "%llX\r\n\r\n",
                              static_cast<unsigned long long>(total));
            sendBuffers_.front() = {chunkHeader_.data(), static_cast<size_t>(length - 2)};
            sendBuffers_.push_back({chunkHeader_.data() + length - 2, 2});
        }
        if (total == 0) {
            // An empty chain would read as the end marker in chunked framing.
            sendChain_.reset();
            sendBody();
            return;
        }
        logf(kLog, log::Spam, "%s Sending %u bytes", logPrefix_, total);
        socket_->send(sendBuffers_.data(), sendBuffers_.size(),
                      makeDelegate<&HttpClientConnection::onBodySent>(this));
        return;
    }
    if (!bodySink_->sourceFinished() || sentEndMarker_) {
        return;
    }
    if (chunkedSend_) {
        logf(kLog, log::Debug, "%s Sink finished, sending end marker", logPrefix_);
        sentEndMarker_ = true;
        sendBuffers_.assign(1, ConstBuffer{kEndMarker, std::strlen(kEndMarker)});
        socket_->send(sendBuffers_.data(), sendBuffers_.size(),
                      makeDelegate<&HttpClientConnection::onEndMarkerSent>(this));
        return;
    }
    logf(kLog, log::Debug, "%s Sink finished", logPrefix_);
    sentEndMarker_ = true;
    requestSent_ = true;
    armResponseTimer();
}

void HttpClientConnection::onBodySent(size_t bytes, int error) {
    sendChain_.reset();
    if (error != 0) {
        logf(kLog, log::Notice, "%s Content send failed with code %u", logPrefix_, error);
        failRequest(neterror::WriteFailed);
        return;
    }
    logf(kLog, log::Debug, "%s Sent %u bytes", logPrefix_, bytes);
    sendBody();
}

void HttpClientConnection::onEndMarkerSent(size_t, int error) {
    if (error != 0) {
        logf(kLog, log::Notice, "%s Content send failed with code %u", logPrefix_, error);
        failRequest(neterror::WriteFailed);
        return;
    }
    logf(kLog, log::Debug, "%s Sent chunked encoding end marker", logPrefix_);
    requestSent_ = true;
    armResponseTimer();
}

void HttpClientConnection::armResponseTimer() {
    if (!requestSent_ || !receiving_) {
        return;
    }
    const Duration timeout = receivedHeaders_ ? bodyTimeout_ : responseTimeout_;
    if (timeout == Duration()) {
        return;
    }
    responseTimer_.start(
        timeout, [this] { onResponseTimeout(); }, false);
}

void HttpClientConnection::onResponseTimeout() {
    const auto request = request_.lock();
    logf(kLog, log::Notice, "Request timed out: %s",
         request ? request->headers().targetPath().str() : std::string("(unknown)"));
    failRequest(neterror::ResponseTimeout);
}

void HttpClientConnection::onIdleTimeout() {
    logf(kLog, log::Debug, "%s Connection idle timeout, releasing", logPrefix_);
    releaseSelf(true);
}

std::shared_ptr<AsyncSocket> HttpClientConnection::takeSocket() {
    if (!socket_) {
        return nullptr;
    }
    socket_->cancel();
    // The cancelled operations may still name this connection's buffers.
    socket_->attach(shared_from_this());
    closeConnection_ = true;
    receiving_ = false;
    responseTimer_.cancel();
    return std::exchange(socket_, nullptr);
}

std::span<const uint8_t> HttpClientConnection::bytesPastHead() const {
    if (!receivedHeaders_ || expectResponseBody_ || headEnd_ >= headerCount_) {
        return {};
    }
    return {reinterpret_cast<const uint8_t*>(headerBuf_.get()) + headEnd_,
            static_cast<size_t>(headerCount_ - headEnd_)};
}

void HttpClientConnection::abort() {
    finish(false);
}

void HttpClientConnection::failRequest(unsigned code) {
    const auto self = shared_from_this();
    if (const auto response = response_.lock()) {
        response->fail(code);
    }
    if (const auto request = request_.lock()) {
        request->onError(code);
    }
    finish(false);
}

void HttpClientConnection::finish(bool success) {
    const auto self = shared_from_this();
    bool close = true;
    if (success) {
        if (const auto response = response_.lock()) {
            response->complete();
        }
        bodySource_->finish();
        response_.reset();
        close = closeConnection_ || peerClosed_ || !socket_;
    }
    reset();
    if (close) {
        idleTimer_.cancel();
        responseTimer_.cancel();
        if (socket_) {
            socket_->cancel();
            receiving_ = false;
        }
        releaseSelf(true);
        return;
    }
    releaseSelf(false);
    startReceive();
    if (idleTimeout_ != Duration()) {
        idleTimer_.start(
            idleTimeout_, [this] { onIdleTimeout(); }, false);
    }
}

void HttpClientConnection::releaseSelf(bool close) {
    if (!releaseHandler_) {
        return;
    }
    const ReleaseHandler handler = releaseHandler_;
    if (close) {
        releaseHandler_ = {};
    }
    handler(this, close);
}

void HttpClientConnection::reset() {
    exchangeActive_ = false;
    ++exchangeCount_;
    request_.reset();
    response_.reset();
    connectHandler_ = {};
    freshBodyLinks();
    closeConnection_ = false;
    responseTimeout_ = Duration();
    responseTimer_.cancel();
    headerCount_ = 0;
    headEnd_ = 0;
    chunkedSend_ = false;
    expectMoreData_ = false;
    sendingHeaders_ = false;
    sentEndMarker_ = false;
    requestSent_ = false;
    receivedHeaders_ = false;
    expectResponseBody_ = false;
    chunkedResponse_ = false;
    haveRspContentLength_ = false;
    sendChain_.reset();
    rspContentLength_ = 0;
    totalReceived_ = 0;
    parser_.reset();
    proxyHead_.reset();
}

void HttpClientConnection::startReceive() {
    if (receiving_ || !socket_) {
        return;
    }
    if (peerClosed_) {
        onPeerClosed();
        return;
    }
    if (receivedHeaders_) {
        if (!parser_) {
            armResponseTimer();
            return;
        }
        const BufferChain chain = parser_->buffer();
        if (chain.empty()) {
            failRequest(neterror::OutOfMemory);
            return;
        }
        receiveBuffers_.clear();
        uint64_t skip = parser_->bufferOffset();
        uint64_t wanted = parser_->bytesWanted();
        for (BufferHeader* part = chain.first(); part != nullptr && wanted > 0; part = part->next) {
            if (skip >= part->size) {
                skip -= part->size;
                continue;
            }
            const uint64_t n = std::min<uint64_t>(part->size - skip, wanted);
            receiveBuffers_.push_back({part->data() + skip, static_cast<size_t>(n)});
            wanted -= n;
            skip = 0;
        }
        socket_->receive(receiveBuffers_.data(), receiveBuffers_.size(),
                         parser_->needsCompleteFill(),
                         makeDelegate<&HttpClientConnection::onReceive>(this));
    } else {
        receiveBuffers_.assign(1,
                               MutableBuffer{headerBuf_.get() + headerCount_,
                                             static_cast<size_t>(kHeadBufferBytes - headerCount_)});
        socket_->receive(receiveBuffers_.data(), 1, false,
                         makeDelegate<&HttpClientConnection::onReceive>(this));
    }
    receiving_ = true;
    armResponseTimer();
}

void HttpClientConnection::onReceive(size_t bytes, int error, bool endOfStream) {
    receiving_ = false;
    responseTimer_.cancel();
    const auto self = shared_from_this();
    if (endOfStream) {
        // Whatever came with the end (TLS delivers both at once) is still data.
        peerClosed_ = true;
        closeConnection_ = true;
    } else if (error != 0) {
        logf(kLog, log::Notice, "%s Receive error: %d", logPrefix_, error);
        failRequest(neterror::ReadFailed);
        return;
    }
    if (!exchangeActive_) {
        if (bytes > 0) {
            logf(kLog, log::Debug, "%s onReceive(%s): No request!", logPrefix_, bytes);
            finish(false);
            return;
        }
        logf(kLog, log::Debug, "%s Connection lost on idle connection, releasing", logPrefix_);
        idleTimer_.cancel();
        releaseSelf(true);
        return;
    }
    if (bytes == 0) {
        onPeerClosed();
        return;
    }
    logf(kLog, log::Debug, "%s Received %u bytes", logPrefix_, bytes);
    totalReceived_ += bytes;
    if (receivedHeaders_) {
        if (parser_) {
            feedParser(bytes);
        }
        return;
    }
    parseResponseHead(bytes);
}

void HttpClientConnection::onPeerClosed() {
    if (!exchangeActive_) {
        logf(kLog, log::Debug, "%s Connection lost on idle connection, releasing", logPrefix_);
        idleTimer_.cancel();
        releaseSelf(true);
        return;
    }
    if (!receivedHeaders_) {
        logf(kLog, log::Debug, "%s Connection lost before response received", logPrefix_);
        failRequest(neterror::ConnectionLost);
        return;
    }
    if (parser_ && !chunkedResponse_ && !haveRspContentLength_) {
        logf(kLog, log::Debug, "%s Connection lost, treating as end of message", logPrefix_);
        finish(true);
        return;
    }
    logf(kLog, log::Notice, "%s Connection closed before the end of the response body", logPrefix_);
    failRequest(neterror::ConnectionLost);
}

std::shared_ptr<NetHttpClientResponse> HttpClientConnection::parseResponseHead(uint64_t bytes) {
    headerCount_ += bytes;
    const StringSection received(headerBuf_.get(), headerBuf_.get() + headerCount_);
    uint64_t terminator = 4;
    uint64_t end = received.find("\r\n\r\n");
    if (end == StringSection::npos) {
        terminator = 2;
        end = received.find("\n\n");
    }
    if (end == StringSection::npos) {
        logf(kLog, log::Debug, "%s Double CRLF not found", logPrefix_);
        if (headerCount_ < kHeadBufferBytes) {
            startReceive();
        } else {
            logf(kLog, log::Notice, "%s Exceeded header buffer size", logPrefix_);
            failRequest(neterror::BadFormat);
        }
        return nullptr;
    }
    logf(kLog, log::Debug, "%s Found double CRLF at %u", logPrefix_, end);

    std::shared_ptr<NetHttpClientResponse> response;
    try {
        response = std::make_shared<NetHttpClientResponse>(reactor_, shared_from_this(),
                                                           headerBuf_.get(), end + 2);
    } catch (const BadFormatError& error) {
        logf(kLog, log::Notice, "%s Failed to parse response: %s", logPrefix_, error.what());
        failRequest(neterror::BadFormat);
        return nullptr;
    }
    receivedHeaders_ = true;
    const MessageHeaders& head = response->headers();
    logf(kMessageLog, log::Debug, "from %s:\n%s", destination_, loggableHead(head));
    processResponseHead(head);

    const uint64_t bodyStart = end + terminator;
    headEnd_ = bodyStart;
    if (!expectResponseBody_) {
        logf(kLog, log::Debug, "%s Not expecting response content, reporting done", logPrefix_);
        if (bodyStart < headerCount_) {
            // After a protocol switch those bytes are the new protocol's, which is normal.
            const bool switching = head.status() == httpstatus::SwitchingProtocols.code;
            logf(kLog, switching ? log::Debug : log::Notice,
                 "%s %u bytes after a response without body, closing", logPrefix_,
                 headerCount_ - bodyStart);
            closeConnection_ = true;
        }
        bodySource_->finish();
        response->complete();
    }
    logf(kLog, log::Debug, "%s Got response: %u %s", logPrefix_, head.status(),
         head.reason().view());
    response_ = response;

    const uint64_t exchange = exchangeCount_;
    const auto request = request_.lock();
    if (!request || !request->onResponse(response)) {
        if (exchange == exchangeCount_) {
            if (expectResponseBody_) {
                // The unread body would be taken for the next response's head.
                logf(kLog, log::Debug, "%s Response body not read, closing", logPrefix_);
                closeConnection_ = true;
            }
            response_.reset();
            finish(true);
        }
        return nullptr;
    }
    // The caller's handler may have ended the exchange.
    if (exchange != exchangeCount_) {
        return nullptr;
    }
    if (!expectResponseBody_) {
        finish(true);
        return response;
    }
    if (chunkedResponse_) {
        parser_ = std::make_unique<ChunkedEncodingParser>(allocator_);
    } else {
        parser_ = std::make_unique<PlainEncodingParser>(allocator_, rspContentLength_);
    }
    if (bodyStart < headerCount_) {
        const BufferChain chain = parser_->buffer();
        const uint64_t count = headerCount_ - bodyStart;
        if (chain.empty() || chain.size() < count) {
            failRequest(neterror::OutOfMemory);
            return nullptr;
        }
        writeToChain(chain, 0, headerBuf_.get() + bodyStart, count);
        feedParser(count);
    } else {
        startReceive();
    }
    return response;
}

void HttpClientConnection::processResponseHead(const MessageHeaders& head) {
    const char* fieldName =
        connector_->isViaProxy() ? httpheader::ProxyConnection : httpheader::Connection;
    bool fieldPresent = false;
    const bool keep = keepsConnection(head, fieldName, fieldPresent);
    bool close = !keep;
    if (!fieldPresent && !isSuccessStatus(head.status()) &&
        head.status() != static_cast<int32_t>(httpstatus::Unauthorized.code)) {
        close = true;
    }
    if (fieldPresent) {
        logf(kLog, log::Debug, "%s Response connection field: %s", logPrefix_,
             head.find(fieldName).value().view());
    }
    closeConnection_ = closeConnection_ || close;

    const auto encoding = head.find(httpheader::TransferEncoding);
    if (encoding != head.end()) {
        logf(kLog, log::Debug, "%s Response uses chunked transfer encoding", logPrefix_);
        chunkedResponse_ = equalsIgnoreCase(encoding.value(), "chunked");
    }
    const auto length = head.find(httpheader::ContentLength);
    if (length != head.end()) {
        uint64_t value = 0;
        if (length.value().tryParseNumber(value, false)) {
            rspContentLength_ = value;
            haveRspContentLength_ = true;
            logf(kLog, log::Debug, "%s Response content length is %u", logPrefix_, value);
        } else {
            logf(kLog, log::Notice, "%s Failed to parse Content-Length field: %s", logPrefix_,
                 length.value().view());
        }
    }
    if (chunkedResponse_) {
        // The chunked framing decides; a length beside it is ignored (RFC 9112 6.3).
        haveRspContentLength_ = false;
        rspContentLength_ = 0;
    }
    const auto request = request_.lock();
    expectResponseBody_ = head.expectsBody(request ? request->headers().method() : StringSection());
}

void HttpClientConnection::feedParser(uint64_t count) {
    if (receiving_ || !parser_) {
        return;
    }
    try {
        parser_->process(count);
    } catch (const BadFormatError& error) {
        logf(kLog, log::Notice, "%s Malformed response body: %s", logPrefix_, error.what());
        failRequest(neterror::BadFormat);
        return;
    }
    if (parser_->hasFailed()) {
        logf(kLog, log::Notice, "%s Malformed response body framing", logPrefix_);
        failRequest(neterror::BadFormat);
        return;
    }
    if (parser_->surplus() > 0 && !closeConnection_) {
        logf(kLog, log::Notice, "%s %u bytes beyond the response body, closing", logPrefix_,
             parser_->surplus());
        closeConnection_ = true;
    }
    deliverBody();
}

void HttpClientConnection::deliverBody() {
    if (!parser_) {
        return;
    }
    if (bodySource_->error() != 0) {
        logf(kLog, log::Debug, "%s Pipeline source error %u", logPrefix_, bodySource_->error());
        failRequest(neterror::Aborted);
        return;
    }
    while (parser_->body().size() > 0) {
        if (bodySource_->isConnected()) {
            if (!bodySource_->canSend()) {
                logf(kLog, log::Debug, "%s Source is blocked", logPrefix_);
                return;
            }
            BufferChainPtr chain = parser_->body();
            parser_->clearBody();
            const uint64_t exchange = exchangeCount_;
            bodySource_->trySend(std::move(chain));
            // The reader ran inside trySend and may have ended the exchange.
            if (exchange != exchangeCount_) {
                return;
            }
        } else if (!response_.expired()) {
            // The reader holds the response but has not linked its sink yet; the
            // link's ready notification brings us back.
            logf(kLog, log::Debug, "%s Waiting for a body reader", logPrefix_);
            return;
        } else {
            parser_->clearBody();
        }
    }
    if (parser_->isFinished()) {
        logf(kLog, log::Debug, "%s Parser finished, completing request", logPrefix_);
        finish(true);
        return;
    }
    if (!receiving_) {
        startReceive();
    }
}

void HttpClientConnection::writeDiagnostics(JsonBuilder& builder) {
    static const char* const kStateNames[] = {"NotConnected", "Connecting", "Connected", "Failed"};
    if (state_ > Failed) {
        throw std::runtime_error("Enum value not mapped");
    }
    builder.addField("protocol", protocol_);
    builder.addField("destination", destination_);
    builder.addField("state", std::string(kStateNames[state_]));
    builder.addField("closeConnection", closeConnection_);
    builder.addField("responseTimeout", responseTimeout_);
    builder.addField("socketAddr", socket_ ? addressText(socket_->localAddress()) : std::string());
    builder.addField("socketPeer", socket_ ? addressText(socket_->remoteAddress()) : std::string());
    if (const auto request = request_.lock()) {
        builder.addField("requestHeaders", loggableHead(request->headers()));
    }
    if (const auto response = response_.lock()) {
        builder.addField("responseHeaders", loggableHead(response->headers()));
    }
    JsonBuilder send = builder.addNewField("sendState");
    send.addField("chunkedSend", chunkedSend_);
    send.addField("expectMoreData", expectMoreData_);
    send.addField("sendingHeaders", sendingHeaders_);
    send.addField("sendBufferChainSize", sendChain_.size());
    send.addField("sentEndMarker", sentEndMarker_);
    JsonBuilder receive = builder.addNewField("receiveState");
    // The raw head may carry cookies: show it masked once it parses, else only its size.
    receive.addField("headerBuf", std::to_string(headerCount_) + " bytes");
    receive.addField("receivedHeaders", receivedHeaders_);
    receive.addField("expectResponseBody", expectResponseBody_);
    receive.addField("chunkedResponse", chunkedResponse_);
    receive.addField("rspContentLength", rspContentLength_);
    receive.addField("haveRspContentLength", haveRspContentLength_);
    receive.addField("totalReceived", totalReceived_);
    receive.addField("receiving", receiving_);
}

}  // namespace quorvel
