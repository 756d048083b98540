/*
 * Drives one client connection through connecting, sending requests, reading responses and release
 * to its owner for reuse or closing. A send state and a read state advance side by side within one
 * Exchange, which reset() replaces as a whole between requests. Response bytes pass from the head
 * buffer through a body parser into the body source, and finish() decides whether the connection
 * is kept. While idle it keeps a receive pending, so that a close by the peer is noticed. Handlers
 * called on the way may end the exchange or drop the connection, hence the self references and
 * liveness stubs.
 */
#include "http/client/http_client_connection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "foundation/base/bad_format_error.h"
#include "foundation/buffers/buffer_chain.h"
#include "foundation/buffers/buffer_chain_cursor.h"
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

// The zero-size chunk followed by an empty trailer, which ends a chunked body.
constexpr const char* kEndMarker = "0\r\n\r\n";

std::string addressText(const SocketAddress& address) {
    std::ostringstream out;
    out << address;
    return out.str();
}

// Identifies the connection in log lines before it has socket addresses to show.
std::string pointerText(const void* pointer) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", pointer);
    return text;
}

// 101 Switching Protocols is final: what follows it is the new protocol's.
bool isInterimStatus(int32_t status) {
    return status >= 100 && status < 200 &&
           status != static_cast<int32_t>(httpstatus::SwitchingProtocols.code);
}

}  // namespace

const Duration HttpClientConnection::kIdleTimeout = Duration::seconds(30);
const Duration HttpClientConnection::kSendTimeout = Duration::seconds(60);

// Starts nothing; connect() does. The object must be owned by a shared_ptr, because the completion
// handlers call shared_from_this().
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
      sendTimer_(reactor_),
      idleTimer_(reactor_),
      headBuffer_(new char[kHeadBufferBytes]),
      exchange_(freshExchange()),
      logPrefix_("[" + pointerText(this) + "]"),
      idleTimeout_(kIdleTimeout),
      sendTimeout_(kSendTimeout) {}

// Cancel before letting go: another holder may keep the socket alive, and its
// completions must not reach this connection once it is gone.
HttpClientConnection::~HttpClientConnection() {
    closeSocket(socket_);
}

const char* HttpClientConnection::nameOf(SendState state) {
    switch (state) {
        case SendState::Idle:
            return "Idle";
        case SendState::Head:
            return "Head";
        case SendState::AwaitingBody:
            return "AwaitingBody";
        case SendState::BodyPiece:
            return "BodyPiece";
        case SendState::EndMarker:
            return "EndMarker";
        case SendState::Sent:
            return "Sent";
    }
    return "?";
}

const char* HttpClientConnection::nameOf(ReadState state) {
    switch (state) {
        case ReadState::Head:
            return "Head";
        case ReadState::Bodiless:
            return "Bodiless";
        case ReadState::Body:
            return "Body";
    }
    return "?";
}

const char* HttpClientConnection::nameOf(Framing framing) {
    switch (framing) {
        case Framing::UntilClose:
            return "UntilClose";
        case Framing::Length:
            return "Length";
        case Framing::Chunked:
            return "Chunked";
    }
    return "?";
}

// The ready callbacks tie the body ends to the two state machines: a reader that can take more
// runs deliverBody(), a writer with input runs sendBody(). They can come at a time when there is
// nothing to do, so both methods check the state first.
HttpClientConnection::Exchange HttpClientConnection::freshExchange() {
    Exchange exchange;
    exchange.bodySource = std::make_shared<DataSourceImpl<BufferChainPtr>>();
    exchange.bodySource->setReadyCallback(makeDelegate<&HttpClientConnection::deliverBody>(this));
    exchange.bodySink = std::make_shared<DataSinkImpl<BufferChainPtr>>();
    exchange.bodySink->setReadyCallback(makeDelegate<&HttpClientConnection::sendBody>(this));
    return exchange;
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

// Reports the result to the connect handler first and only then releases a failed connection or
// starts receiving. A code without error but with no socket counts as a failure too.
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
        // The member is emptied before the call, so the handler runs once and a reset from inside
        // it finds nothing left to drop.
        std::exchange(connectHandler_, {})(state_ == Connected);
    }
    if (state_ != Connected) {
        releaseSelf(true);
    } else {
        // The handler may already have started a request or taken the socket away; without a
        // socket startReceive() does nothing.
        startReceive();
    }
}

// Sends the head together with any body bytes at hand. The send buffers point into the request's
// head and into `body` without copying, and the request is held only weakly here, so the caller
// has to keep both alive until the send completes.
void HttpClientConnection::startRequest(const std::shared_ptr<NetHttpClientRequest>& request,
                                        const uint8_t* body, uint64_t bodyLength, bool chunked,
                                        const Duration& responseTimeout,
                                        const Duration& bodyTimeout) {
    const MessageHeaders* head = &request->headers();
    // A proxy needs the absolute URL in the request line, so the head is rebuilt with it and the
    // fields are copied over. The copy is stored in the exchange because the send buffers point
    // into it.
    if (connector_->isViaProxy()) {
        exchange_.proxyHead = std::make_unique<MessageHeaders>(
            head->method(), sectionOf(request->url()), head->version());
        head->copyFieldsTo(*exchange_.proxyHead);
        if (exchange_.proxyHead->find(httpheader::ProxyConnection) == exchange_.proxyHead->end()) {
            exchange_.proxyHead->addField(sectionOf(httpheader::ProxyConnection),
                                          sectionOf("Keep-Alive"));
        }
        head = exchange_.proxyHead.get();
    }
    // Throws before anything goes out.
    const uint64_t declaredLength = head->contentLength();

    logf(kLog, log::Debug, "%s Starting request: '%s %s' with %u bytes of data", logPrefix_,
         head->method().view(), head->targetPath().view(), bodyLength);
    // Masking the head costs more than the rest of a small exchange: only when shown.
    if (kMessageLog.isEnabled(log::Debug)) {
        logf(kMessageLog, log::Debug, "to %s:\n%s", destination_, loggableHead(*head));
    }
    // Left running, the idle timer would release the connection in the middle of this exchange.
    idleTimer_.cancel();

    sendBuffers_.clear();
    sendBuffers_.push_back({head->data(), static_cast<size_t>(head->size())});
    if (bodyLength > 0) {
        sendBuffers_.push_back({body, static_cast<size_t>(bodyLength)});
    }
    exchange_.request = request;
    exchange_.chunkedSend = chunked;
    exchange_.responseTimeout = responseTimeout;
    exchange_.bodyTimeout = bodyTimeout;
    // Decides whether more body is to come through the sink. With a Content-Length of 1000 and 200
    // bytes at hand, 1000 > 200 and the other 800 are awaited; with all 1000 at hand the request
    // is complete after this send. A chunked body always goes on until the sink finishes.
    exchange_.streamedBody = chunked || declaredLength > bodyLength;
    startSend(SendState::Head);
}

void HttpClientConnection::startSend(SendState next) {
    // Set before the send starts, because onSent() tells from this state which send has completed.
    exchange_.send = next;
    socket_->send(sendBuffers_.data(), sendBuffers_.size(),
                  makeDelegate<&HttpClientConnection::onSent>(this));
    // A zero send timeout means no limit.
    if (sendTimeout_ != Duration()) {
        sendTimer_.start(
            sendTimeout_, [this] { onSendTimeout(); }, false);
    }
}

// Completion of each send. The state says what was sent, and from there the request is complete,
// or waits for more body, or goes on with the body that is already waiting.
void HttpClientConnection::onSent(size_t bytes, int error) {
    sendTimer_.cancel();
    // The socket was reading from this chain's buffers until now, so it could not be released
    // earlier.
    sendChain_.reset();
    const SendState state = exchange_.send;
    if (error != 0) {
        logf(kLog, log::Notice, "%s Send failed in %s with code %d", logPrefix_, nameOf(state),
             error);
        failRequest(neterror::WriteFailed);
        return;
    }
    switch (state) {
        case SendState::Head:
            logf(kLog, log::Debug, "%s Finished sending %u bytes", logPrefix_, bytes);
            if (!exchange_.streamedBody) {
                exchange_.send = SendState::Sent;
                armResponseTimer();
                return;
            }
            // Has to be set before the call, since sendBody() returns at once in any other state.
            exchange_.send = SendState::AwaitingBody;
            sendBody();
            return;
        case SendState::BodyPiece:
            logf(kLog, log::Debug, "%s Sent %u bytes", logPrefix_, bytes);
            exchange_.send = SendState::AwaitingBody;
            sendBody();
            return;
        case SendState::EndMarker:
            logf(kLog, log::Debug, "%s Sent chunked encoding end marker", logPrefix_);
            exchange_.send = SendState::Sent;
            armResponseTimer();
            return;
        // No send is under way in these states, so a completion that finds one of them is only
        // logged.
        case SendState::Idle:
        case SendState::AwaitingBody:
        case SendState::Sent:
            break;
    }
    logf(kLog, log::Notice, "%s Send completed in %s, ignored", logPrefix_, nameOf(state));
}

// Called when a send completes and also by the sink when its writer has news. During a send the
// state is not AwaitingBody, so the sink's call does nothing and onSent() comes back here
// afterwards.
void HttpClientConnection::sendBody() {
    if (state_ != Connected || exchange_.send != SendState::AwaitingBody) {
        logf(kLog, log::Spam, "%s Not sending body in %s", logPrefix_, nameOf(exchange_.send));
        return;
    }
    // Input is looked at before the finished flag, so that a last piece queued ahead of the finish
    // still goes out.
    if (exchange_.bodySink->hasInput()) {
        sendBodyPiece();
        return;
    }
    // Neither input nor end: the sink's ready callback will call again.
    if (!exchange_.bodySink->sourceFinished()) {
        return;
    }
    if (exchange_.chunkedSend) {
        logf(kLog, log::Debug, "%s Sink finished, sending end marker", logPrefix_);
        sendBuffers_.assign(1, ConstBuffer{kEndMarker, std::strlen(kEndMarker)});
        startSend(SendState::EndMarker);
        return;
    }
    logf(kLog, log::Debug, "%s Sink finished", logPrefix_);
    // A body with a declared length needs no marker, so the request is complete as soon as the
    // sink is.
    exchange_.send = SendState::Sent;
    armResponseTimer();
}

// Sends one chain from the sink as one piece, which in chunked framing is one chunk.
void HttpClientConnection::sendBodyPiece() {
    BufferChainPtr chain = exchange_.bodySink->element();
    exchange_.bodySink->discard();
    sendBuffers_.clear();
    if (exchange_.chunkedSend) {
        // Holds the place of the chunk size line, which can only be written once the parts below
        // have been added up.
        sendBuffers_.push_back({});
    }
    uint64_t total = 0;
    for (BufferHeader* part = chain.get()->first(); part != nullptr; part = part->next) {
        if (part->size > 0) {
            sendBuffers_.push_back({part->data(), part->size});
            total += part->size;
        }
    }
    if (total == 0) {
        // An empty chain would read as the end marker in chunked framing.
        sendBody();
        return;
    }
    if (exchange_.chunkedSend) {
        // Size line and closing line break are printed into one array. For 26 bytes it reads
        // "1A\r\n\r\n" with length 6: the first 4 bytes go before the data, the last 2 after it.
        // The array is a member because the socket reads from it until the send completes.
        const int length = std::snprintf(chunkHeader_.data(), chunkHeader_.size(), "%llX\r\n\r\n",
                                         static_cast<unsigned long long>(total));
        sendBuffers_.front() = {chunkHeader_.data(), static_cast<size_t>(length - 2)};
        sendBuffers_.push_back({chunkHeader_.data() + length - 2, 2});
    }
    logf(kLog, log::Spam, "%s Sending %u bytes", logPrefix_, total);
    // Keeps the buffers named in sendBuffers_ alive until onSent().
    sendChain_ = std::move(chain);
    startSend(SendState::BodyPiece);
}

// The request gets the same code as for a response that does not come in time; only the log tells
// the two apart.
void HttpClientConnection::onSendTimeout() {
    logf(kLog, log::Notice, "%s Send in %s not completed within %s", logPrefix_,
         nameOf(exchange_.send), sendTimeout_);
    failRequest(neterror::ResponseTimeout);
}

// The timer runs only when the request is wholly sent and a receive is pending. Either can happen
// last, so both the send and the receive side call this, and the later call starts the timer.
void HttpClientConnection::armResponseTimer() {
    if (exchange_.send != SendState::Sent || !receiving_) {
        return;
    }
    // onReceive() cancels the timer and the next receive starts it again, so the limit applies to
    // the wait for each piece of data and not to the whole response. Zero means no limit.
    const Duration timeout =
        exchange_.read == ReadState::Head ? exchange_.responseTimeout : exchange_.bodyTimeout;
    if (timeout == Duration()) {
        return;
    }
    responseTimer_.start(
        timeout, [this] { onResponseTimeout(); }, false);
}

void HttpClientConnection::onResponseTimeout() {
    const auto request = exchange_.request.lock();
    logf(kLog, log::Notice, "Request timed out: %s",
         request ? request->headers().targetPath().str() : std::string("(unknown)"));
    failRequest(neterror::ResponseTimeout);
}

void HttpClientConnection::onIdleTimeout() {
    logf(kLog, log::Debug, "%s Connection idle timeout, releasing", logPrefix_);
    releaseSelf(true);
}

// Hands the socket over to the caller, or null if there is none. The connection cannot carry
// another exchange afterwards, and its timers must not fire for a socket it no longer has.
std::shared_ptr<AsyncSocket> HttpClientConnection::takeSocket() {
    if (!socket_) {
        return nullptr;
    }
    socket_->cancel();
    // The cancelled operations may still name this connection's buffers.
    socket_->attach(shared_from_this());
    exchange_.closeConnection = true;
    receiving_ = false;
    responseTimer_.cancel();
    sendTimer_.cancel();
    return std::exchange(socket_, nullptr);
}

// Bytes that arrived behind a response without a body, such as the first ones of a new protocol
// after a switch. With 150 bytes received and the head ending at 120, the view covers 30. It
// points into headBuffer_ and must be fetched before the exchange is reset, which makes the result
// empty.
std::span<const uint8_t> HttpClientConnection::bytesPastHead() const {
    if (exchange_.read != ReadState::Bodiless || exchange_.headEnd >= exchange_.headerCount) {
        return {};
    }
    return {reinterpret_cast<const uint8_t*>(headBuffer_.get()) + exchange_.headEnd,
            static_cast<size_t>(exchange_.headerCount - exchange_.headEnd)};
}

// Unlike failRequest(), this calls neither the response nor the request.
void HttpClientConnection::abort() {
    finish(false);
}

// Ends the exchange with an error: response and request are told while the exchange is still in
// place, then the connection is closed and released.
void HttpClientConnection::failRequest(unsigned code) {
    // The handlers below may drop the last outside reference to this connection.
    const auto self = shared_from_this();
    if (const auto response = exchange_.response.lock()) {
        response->fail(code);
    }
    if (const auto request = exchange_.request.lock()) {
        request->onError(code);
    }
    finish(false);
}

// Single end of each exchange, good or bad. After a failure the connection is always closed; after
// a success it is kept only if nothing in the exchange spoke against it.
void HttpClientConnection::finish(bool success) {
    const auto self = shared_from_this();
    bool close = true;
    if (success) {
        if (const auto response = exchange_.response.lock()) {
            response->complete();
        }
        // Both the body source and the reasons for closing live in the exchange, so they are dealt
        // with before reset() replaces it.
        exchange_.bodySource->finish();
        exchange_.response.reset();
        // A request not wholly written leaves the connection inside its body.
        close = exchange_.closeConnection || exchange_.peerClosed || !socket_ ||
                exchange_.send != SendState::Sent;
    }
    reset();
    if (close) {
        idleTimer_.cancel();
        if (socket_) {
            // Pending operations must not complete into the fresh exchange.
            socket_->cancel();
            receiving_ = false;
        }
        releaseSelf(true);
        return;
    }
    releaseSelf(false);
    // The pending receive on an idle connection is how a close by the peer or unexpected data
    // comes to light; see onIdleReceive().
    startReceive();
    if (idleTimeout_ != Duration()) {
        idleTimer_.start(
            idleTimeout_, [this] { onIdleTimeout(); }, false);
    }
}

// Tells the owner that the connection is free again or to be closed. For a close the handler is
// removed first, so that nested or later calls do not report it twice; otherwise it stays for the
// next exchange. The local copy outlives a change of the member during the call.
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
    connectHandler_ = {};
    responseTimer_.cancel();
    sendTimer_.cancel();
    // Replacing the exchange also ends its `alive` member, which is how stubs taken from it in
    // handOver() and deliverBody() learn that their exchange is over.
    exchange_ = freshExchange();
}

// Starts the receive that suits the read state, with at most one pending at a time.
void HttpClientConnection::startReceive() {
    if (receiving_ || !socket_) {
        return;
    }
    // Nothing more can be read after the end of the stream, so what is left is to judge whether it
    // came at a proper point.
    if (exchange_.peerClosed) {
        onPeerClosed();
        return;
    }
    switch (exchange_.read) {
        case ReadState::Head:
            startHeadReceive();
            return;
        case ReadState::Body:
            startBodyReceive();
            return;
        case ReadState::Bodiless:
            armResponseTimer();
            return;
    }
}

// Reads on behind the bytes already there: with 300 received, the next ones go to offset 300.
// There is always room, because awaitMoreHead() fails the request once the buffer is full.
void HttpClientConnection::startHeadReceive() {
    receiveBuffers_.assign(
        1, MutableBuffer{headBuffer_.get() + exchange_.headerCount,
                         static_cast<size_t>(kHeadBufferBytes - exchange_.headerCount)});
    socket_->receive(receiveBuffers_.data(), 1, false,
                     makeDelegate<&HttpClientConnection::onReceive>(this));
    receiving_ = true;
    armResponseTimer();
}

void HttpClientConnection::startBodyReceive() {
    WebEncodingParser* parser = exchange_.parser.get();
    if (parser == nullptr) {
        // The response is being handed over; the parser comes once it is taken.
        armResponseTimer();
        return;
    }
    const BufferChain chain = parser->buffer();
    // The parser could not provide a buffer to read into.
    if (chain.empty()) {
        failRequest(neterror::OutOfMemory);
        return;
    }
    receiveBuffers_.clear();
    uint64_t wanted = parser->bytesWanted();
    // Collects the free regions of the parser's buffer, up to the bytes wanted. With 5000 wanted
    // and two regions of 4096, the entries are 4096 and 904 bytes long.
    for (BufferChainCursor cursor(chain, parser->bufferOffset()); wanted > 0 && !cursor.atEnd();) {
        const MutableBuffer region = cursor.current();
        const uint64_t n = std::min<uint64_t>(region.size, wanted);
        receiveBuffers_.push_back({region.data, static_cast<size_t>(n)});
        wanted -= n;
        cursor.advance(n);
    }
    socket_->receive(receiveBuffers_.data(), receiveBuffers_.size(), parser->needsCompleteFill(),
                     makeDelegate<&HttpClientConnection::onReceive>(this));
    receiving_ = true;
    armResponseTimer();
}

// Completion of each receive, whether for a head, a body or an idle connection. Data that came
// with the end of the stream is processed first; the close itself is then handled when
// startReceive() is next called and finds peerClosed set.
void HttpClientConnection::onReceive(size_t bytes, int error, bool endOfStream) {
    // Cleared first, because the methods called below start the next receive and startReceive()
    // refuses while this is set.
    receiving_ = false;
    responseTimer_.cancel();
    const auto self = shared_from_this();
    if (endOfStream) {
        // Whatever came with the end (TLS delivers both at once) is still data.
        exchange_.peerClosed = true;
        exchange_.closeConnection = true;
    } else if (error != 0) {
        logf(kLog, log::Notice, "%s Receive error in %s: %d", logPrefix_, nameOf(exchange_.read),
             error);
        failRequest(neterror::ReadFailed);
        return;
    }
    // Without a request there is no response to expect, so data and close both have a different
    // meaning here.
    if (exchange_.send == SendState::Idle) {
        onIdleReceive(bytes);
        return;
    }
    if (bytes == 0) {
        onPeerClosed();
        return;
    }
    logf(kLog, log::Debug, "%s Received %u bytes", logPrefix_, bytes);
    exchange_.totalReceived += bytes;
    switch (exchange_.read) {
        case ReadState::Head:
            readHead(bytes);
            return;
        case ReadState::Body:
            feedParser(bytes);
            return;
        case ReadState::Bodiless:
            return;
    }
}

// Data that no request asked for cannot be matched to anything, so the connection is given up, as
// it is when the peer closes it.
void HttpClientConnection::onIdleReceive(size_t bytes) {
    if (bytes > 0) {
        logf(kLog, log::Debug, "%s onReceive(%s): No request!", logPrefix_, bytes);
        finish(false);
        return;
    }
    logf(kLog, log::Debug, "%s Connection lost on idle connection, releasing", logPrefix_);
    idleTimer_.cancel();
    releaseSelf(true);
}

// Whether the end of the stream is an error depends on how far the exchange has come. A body
// framed by the close is complete at this point; one with a length or chunks would already have
// been finished by its parser, so here it is cut short.
void HttpClientConnection::onPeerClosed() {
    if (exchange_.send == SendState::Idle) {
        onIdleReceive(0);
        return;
    }
    if (exchange_.read == ReadState::Head) {
        logf(kLog, log::Debug, "%s Connection lost before response received", logPrefix_);
        failRequest(neterror::ConnectionLost);
        return;
    }
    if (exchange_.parser && exchange_.framing == Framing::UntilClose) {
        logf(kLog, log::Debug, "%s Connection lost, treating as end of message", logPrefix_);
        finish(true);
        return;
    }
    logf(kLog, log::Notice, "%s Connection closed in %s before the end of the %s response body",
         logPrefix_, nameOf(exchange_.read), nameOf(exchange_.framing));
    failRequest(neterror::ConnectionLost);
}

// Adds the new bytes to the head and works through the complete heads in the buffer: interim ones
// are dropped, the first final one is accepted. One read may bring several, for example a 100
// directly followed by the 200.
void HttpClientConnection::readHead(uint64_t bytes) {
    exchange_.headerCount += bytes;
    // Each turn either ends or discards one interim head, whose count is capped.
    while (exchange_.interimResponses <= kMaxInterimResponses) {
        const std::optional<HeadEnd> head = findHeadEnd();
        if (!head) {
            awaitMoreHead();
            return;
        }
        const auto response = makeResponse(*head);
        // makeResponse() has already failed the request.
        if (!response) {
            return;
        }
        if (!isInterimStatus(response->headers().status())) {
            acceptResponse(response, *head);
            return;
        }
        response->discard();
        discardInterimHead(*head);
    }
    // With a limit of N, N interim responses pass, and the next one raises the count to N + 1 and
    // ends the loop.
    logf(kLog, log::Notice, "%s More than %u interim responses", logPrefix_, kMaxInterimResponses);
    failRequest(neterror::BadFormat);
}

// Looks for the blank line that ends the head, with bare line feeds accepted when there is no CRLF
// pair. A match at 100 gives {100, 104} for "\r\n\r\n" and {100, 102} for "\n\n". The search
// covers all bytes received, so a blank line split over two reads is found.
std::optional<HttpClientConnection::HeadEnd> HttpClientConnection::findHeadEnd() const {
    const StringSection received(headBuffer_.get(), headBuffer_.get() + exchange_.headerCount);
    const uint64_t crlf = received.find("\r\n\r\n");
    if (crlf != StringSection::npos) {
        return HeadEnd{crlf, crlf + 4};
    }
    const uint64_t lf = received.find("\n\n");
    if (lf != StringSection::npos) {
        return HeadEnd{lf, lf + 2};
    }
    return std::nullopt;
}

void HttpClientConnection::awaitMoreHead() {
    logf(kLog, log::Debug, "%s Double CRLF not found", logPrefix_);
    // With the buffer full the end of the head could never arrive, so this is treated as a
    // malformed response.
    if (exchange_.headerCount < kHeadBufferBytes) {
        startReceive();
        return;
    }
    logf(kLog, log::Notice, "%s Exceeded header buffer size", logPrefix_);
    failRequest(neterror::BadFormat);
}

// Parses the head, or fails the request and returns null. The length passed is two past the start
// of the blank line's match, so that the last field keeps its own line break.
std::shared_ptr<NetHttpClientResponse> HttpClientConnection::makeResponse(const HeadEnd& head) {
    logf(kLog, log::Debug, "%s Found double CRLF at %u", logPrefix_, head.end);
    try {
        auto response = std::make_shared<NetHttpClientResponse>(reactor_, shared_from_this(),
                                                                headBuffer_.get(), head.end + 2);
        if (kMessageLog.isEnabled(log::Debug)) {
            logf(kMessageLog, log::Debug, "from %s:\n%s", destination_,
                 loggableHead(response->headers()));
        }
        return response;
    } catch (const BadFormatError& error) {
        logf(kLog, log::Notice, "%s Failed to parse response: %s", logPrefix_, error.what());
        failRequest(neterror::BadFormat);
        return nullptr;
    }
}

void HttpClientConnection::discardInterimHead(const HeadEnd& head) {
    ++exchange_.interimResponses;
    logf(kLog, log::Debug, "%s Interim response %u read past", logPrefix_,
         exchange_.interimResponses);
    // Moves what follows the interim head to the front, where the next head is expected. With 200
    // bytes received and the next head at 25, 175 are moved; source and target overlap, which
    // memmove allows.
    const uint64_t rest = exchange_.headerCount - head.next;
    std::memmove(headBuffer_.get(), headBuffer_.get() + head.next, rest);
    exchange_.headerCount = rest;
}

void HttpClientConnection::acceptResponse(const std::shared_ptr<NetHttpClientResponse>& response,
                                          const HeadEnd& head) {
    const MessageHeaders& headers = response->headers();
    // Comes first, because it sets the read state that all the steps below depend on.
    processResponseHead(headers);
    exchange_.headEnd = head.next;
    if (exchange_.read == ReadState::Bodiless) {
        logf(kLog, log::Debug, "%s Not expecting response content, reporting done", logPrefix_);
        if (head.next < exchange_.headerCount) {
            // After a protocol switch those bytes are the new protocol's, which is normal.
            const bool switching = headers.status() == httpstatus::SwitchingProtocols.code;
            logf(kLog, switching ? log::Debug : log::Notice,
                 "%s %u bytes after a response without body, closing", logPrefix_,
                 exchange_.headerCount - head.next);
            exchange_.closeConnection = true;
        }
        // A response without a body is completed before it is handed over, so its receiver finds
        // it finished.
        exchange_.bodySource->finish();
        response->complete();
    }
    logf(kLog, log::Debug, "%s Got response: %u %s", logPrefix_, headers.status(),
         headers.reason().view());
    // Only a weak reference: whoever takes the response owns it, and deliverBody() can tell when
    // it has been dropped.
    exchange_.response = response;
    if (!handOver(response)) {
        return;
    }
    if (exchange_.read == ReadState::Bodiless) {
        finish(true);
        return;
    }
    startBody(head);
}

// Gives the response to the request and returns true only if it was taken and the exchange is
// still running. In the other cases the exchange has ended by the time this returns, so the caller
// must not touch it. A request that no longer exists counts as not taking the response.
bool HttpClientConnection::handOver(const std::shared_ptr<NetHttpClientResponse>& response) {
    const AsyncStub exchange = exchange_.alive.getStub();
    const auto request = exchange_.request.lock();
    const bool taken = request && request->onResponse(response);
    // The request's handler may have ended the exchange.
    if (!exchange.canCall()) {
        return false;
    }
    if (taken) {
        return true;
    }
    if (exchange_.read == ReadState::Body) {
        // The unread body would be taken for the next response's head.
        logf(kLog, log::Debug, "%s Response body not read, closing", logPrefix_);
        exchange_.closeConnection = true;
    }
    // Dropped first, so that finish() does not report completion on a response that was not taken.
    exchange_.response.reset();
    finish(true);
    return false;
}

// One walk over the head: the connection field (a comma-separated token list, in
// any number of fields) and the first of each framing field.
HttpClientConnection::ResponseFields HttpClientConnection::responseFieldsOf(
    const MessageHeaders& head, const char* connectionField) {
    ResponseFields fields;
    for (const auto& field : head) {
        const StringSection name = field.name();
        if (equalsIgnoreCase(name, connectionField)) {
            fields.connectionPresent = true;
            StringSection tokens = field.value();
            while (!tokens.empty()) {
                // Takes one token after another off the front. "keep-alive, close" sets both
                // flags, and decideKeepAlive() then lets close win.
                const StringSection token = splitAtChar(tokens, ',', true);
                fields.close = fields.close || equalsIgnoreCase(token, "close");
                fields.keepAlive = fields.keepAlive || equalsIgnoreCase(token, "keep-alive");
            }
        } else if (equalsIgnoreCase(name, httpheader::TransferEncoding)) {
            // A repeated field does not override the first one.
            if (!fields.encoding) {
                fields.encoding = field.value();
            }
        } else if (equalsIgnoreCase(name, httpheader::ContentLength)) {
            if (!fields.length) {
                fields.length = field.value();
            }
        }
    }
    return fields;
}

void HttpClientConnection::processResponseHead(const MessageHeaders& head) {
    const char* connectionField =
        connector_->isViaProxy() ? httpheader::ProxyConnection : httpheader::Connection;
    const ResponseFields fields = responseFieldsOf(head, connectionField);
    decideKeepAlive(head, connectionField, fields);
    decideFraming(fields);
    const auto request = exchange_.request.lock();
    // The method matters because an answer to HEAD has no body, even when its fields describe one.
    exchange_.read = head.expectsBody(request ? request->headers().method() : StringSection())
                         ? ReadState::Body
                         : ReadState::Bodiless;
}

void HttpClientConnection::decideKeepAlive(const MessageHeaders& head, const char* connectionField,
                                           const ResponseFields& fields) {
    // Whether the response lets the connection carry another exchange, from its
    // version and its connection field.
    const bool keep = !fields.close &&
                      (head.version() == std::string_view(httpversion::Http11) || fields.keepAlive);
    bool close = !keep;
    // Without a connection field, an unsuccessful status closes the connection even for HTTP/1.1:
    // a plain 404 does, while a 401 leaves it usable for the repeat with credentials.
    if (!fields.connectionPresent && !isSuccessStatus(head.status()) &&
        head.status() != static_cast<int32_t>(httpstatus::Unauthorized.code)) {
        close = true;
    }
    // connectionPresent is checked before find(), whose result is used without a further test.
    if (fields.connectionPresent && kLog.isEnabled(log::Debug)) {
        logf(kLog, log::Debug, "%s Response connection field: %s", logPrefix_,
             head.find(connectionField).value().view());
    }
    // Only ever adds a reason to close; one noted earlier, such as a close by the peer, stays in
    // force.
    exchange_.closeConnection = exchange_.closeConnection || close;
}

void HttpClientConnection::decideFraming(const ResponseFields& fields) {
    if (fields.encoding && equalsIgnoreCase(*fields.encoding, "chunked")) {
        // The chunked framing decides; a length beside it is ignored (RFC 9112 6.3).
        logf(kLog, log::Debug, "%s Response uses chunked transfer encoding", logPrefix_);
        exchange_.framing = Framing::Chunked;
        return;
    }
    if (!fields.length) {
        return;
    }
    uint64_t value = 0;
    // A length that cannot be parsed is treated as if the field were absent.
    if (!fields.length->tryParseNumber(value, false)) {
        logf(kLog, log::Notice, "%s Failed to parse Content-Length field: %s", logPrefix_,
             fields.length->view());
        return;
    }
    exchange_.framing = Framing::Length;
    exchange_.contentLength = value;
    logf(kLog, log::Debug, "%s Response content length is %u", logPrefix_, value);
}

// Creates the parser for the chosen framing and passes it the body bytes that arrived together
// with the head, before anything more is read from the socket.
void HttpClientConnection::startBody(const HeadEnd& head) {
    if (exchange_.framing == Framing::Chunked) {
        exchange_.parser = std::make_unique<ChunkedEncodingParser>(allocator_);
    } else {
        exchange_.parser =
            std::make_unique<PlainEncodingParser>(allocator_, exchange_.contentLength);
    }
    if (head.next >= exchange_.headerCount) {
        startReceive();
        return;
    }
    const BufferChain chain = exchange_.parser->buffer();
    // With 1500 bytes received and the head ending at 400, 1100 bytes are copied into the parser's
    // buffer and processed as if just received. They have to fit into that one buffer.
    const uint64_t count = exchange_.headerCount - head.next;
    if (chain.empty() || chain.size() < count) {
        failRequest(neterror::OutOfMemory);
        return;
    }
    writeToChain(chain, 0, headBuffer_.get() + head.next, count);
    feedParser(count);
}

// Processes `count` bytes that already lie in the parser's buffer. While a receive is pending the
// socket may be writing into that buffer, so it is left alone.
void HttpClientConnection::feedParser(uint64_t count) {
    WebEncodingParser* parser = exchange_.parser.get();
    if (receiving_ || parser == nullptr) {
        return;
    }
    try {
        parser->process(count);
    } catch (const BadFormatError& error) {
        logf(kLog, log::Notice, "%s Malformed response body: %s", logPrefix_, error.what());
        failRequest(neterror::BadFormat);
        return;
    }
    // The parser reports malformed input in two ways, by exception and by this flag; both end the
    // request.
    if (parser->hasFailed()) {
        logf(kLog, log::Notice, "%s Malformed response body framing", logPrefix_);
        failRequest(neterror::BadFormat);
        return;
    }
    // Bytes behind the body belong to no request, so the connection is not reused. The body itself
    // is complete and is still delivered.
    if (parser->surplus() > 0 && !exchange_.closeConnection) {
        logf(kLog, log::Notice, "%s %u bytes beyond the response body, closing", logPrefix_,
             parser->surplus());
        exchange_.closeConnection = true;
    }
    deliverBody();
}

// Passes parsed body on to the reader, then finishes the exchange or reads more. It runs after
// each receive and whenever the source becomes ready, so the parser may not exist yet or no
// longer.
void HttpClientConnection::deliverBody() {
    if (!exchange_.parser) {
        return;
    }
    // Keeps the source alive through trySend(), during which the exchange may be replaced.
    const std::shared_ptr<DataSourceImpl<BufferChainPtr>> source = exchange_.bodySource;
    if (source->error() != 0) {
        logf(kLog, log::Debug, "%s Pipeline source error %u", logPrefix_, source->error());
        failRequest(neterror::Aborted);
        return;
    }
    while (exchange_.parser->body().size() > 0) {
        if (source->isConnected()) {
            // Returning without a new receive is what slows the peer down when the reader does not
            // keep up; the source's ready callback resumes delivery.
            if (!source->canSend()) {
                logf(kLog, log::Debug, "%s Source is blocked", logPrefix_);
                return;
            }
            BufferChainPtr chain = exchange_.parser->body();
            // Cleared before sending, because a reader that calls back in from trySend() would
            // otherwise be given the same bytes again.
            exchange_.parser->clearBody();
            const AsyncStub exchange = exchange_.alive.getStub();
            source->trySend(std::move(chain));
            // The reader ran inside trySend and may have ended the exchange.
            if (!exchange.canCall()) {
                return;
            }
        } else if (!exchange_.response.expired()) {
            // The reader holds the response but has not linked its sink yet; the
            // link's ready notification brings us back.
            logf(kLog, log::Debug, "%s Waiting for a body reader", logPrefix_);
            return;
        } else {
            // Nobody holds the response any more, so its body is read and thrown away until the
            // parser finishes.
            exchange_.parser->clearBody();
        }
    }
    // Reached only when all parsed bytes have been passed on, so the end never overtakes data.
    if (exchange_.parser->isFinished()) {
        logf(kLog, log::Debug, "%s Parser finished, completing request", logPrefix_);
        finish(true);
        return;
    }
    // The ready callback can arrive while a receive is already pending.
    if (!receiving_) {
        startReceive();
    }
}

void HttpClientConnection::writeDiagnostics(JsonBuilder& builder) {
    static const char* const kStateNames[] = {"NotConnected", "Connecting", "Connected", "Failed"};
    // Guards the index into the names above, which have to stay in the order of the state
    // enumeration.
    if (state_ > Failed) {
        throw std::runtime_error("Enum value not mapped");
    }
    builder.addField("protocol", protocol_);
    builder.addField("destination", destination_);
    builder.addField("state", std::string(kStateNames[state_]));
    builder.addField("closeConnection", exchange_.closeConnection);
    builder.addField("responseTimeout", exchange_.responseTimeout);
    builder.addField("socketAddr", socket_ ? addressText(socket_->localAddress()) : std::string());
    builder.addField("socketPeer", socket_ ? addressText(socket_->remoteAddress()) : std::string());
    // Request and response are held weakly, so their heads are shown only while someone else still
    // owns them.
    if (const auto request = exchange_.request.lock()) {
        builder.addField("requestHeaders", loggableHead(request->headers()));
    }
    if (const auto response = exchange_.response.lock()) {
        builder.addField("responseHeaders", loggableHead(response->headers()));
    }
    JsonBuilder send = builder.addNewField("sendState");
    send.addField("state", std::string(nameOf(exchange_.send)));
    send.addField("chunkedSend", exchange_.chunkedSend);
    send.addField("streamedBody", exchange_.streamedBody);
    send.addField("sendBufferChainSize", sendChain_.size());
    JsonBuilder receive = builder.addNewField("receiveState");
    receive.addField("state", std::string(nameOf(exchange_.read)));
    // The raw head may carry cookies: show it masked once it parses, else only its size.
    receive.addField("headerBuf", std::to_string(exchange_.headerCount) + " bytes");
    receive.addField("interimResponses", exchange_.interimResponses);
    receive.addField("framing", std::string(nameOf(exchange_.framing)));
    receive.addField("rspContentLength", exchange_.contentLength);
    receive.addField("totalReceived", exchange_.totalReceived);
    receive.addField("receiving", receiving_);
}

}  // namespace quorvel
