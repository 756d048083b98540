/*
 * Serves HTTP requests one after another on a single socket, from reading the head to writing the
 * answer, or hands the socket over to a WebSocket. Received bytes go to the head buffer or
 * straight into the body parser's chain; beginRequest turns a complete head into a request and
 * dispatches it, and pumpRequestBody passes the body on. The writer sends the answer and calls
 * back, upon which finishResponse starts the next exchange or ends the connection. Request,
 * parser, body source and response sink live in one Exchange that is replaced as a whole. Failures
 * go through failExchange first and then resetConnection, which reports the close to the owner.
 */
#include "httpserver/server/http_server_connection.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "foundation/base/bad_format_error.h"
#include "foundation/base/time_provider.h"
#include "foundation/buffers/buffer_chain_cursor.h"
#include "foundation/log/logger.h"
#include "foundation/net/async_socket.h"
#include "foundation/reactor/reactor.h"
#include "http/message/chunked_encoding_parser.h"
#include "http/message/http_constants.h"
#include "http/message/lexical.h"
#include "http/message/loggable_head.h"
#include "http/message/plain_encoding_parser.h"
#include "http/message/section_of.h"
#include "http/websocket/websocket.h"
#include "http/websocket/websocket_server_upgrade.h"
#include "httpserver/server/web_request_handler.h"
#include "platform/net/socket_numbers.h"

namespace quorvel {

namespace {

const Logger kLog("httpserver");
const Logger kMessageLog("httpmsg");

// Error codes a request hears through its error handler.
constexpr unsigned kRequestReadFailed = 3;
constexpr unsigned kRequestBadBody = 6;
constexpr unsigned kRequestNoBuffer = 7;
// Error codes set on the response sink when the response is abandoned.
constexpr uint32_t kSinkSendFailed = 1;
constexpr uint32_t kSinkNoBuffer = 3;

constexpr HttpStatus kHeadTooLarge{431, "Request Header Fields Too Large"};
constexpr HttpStatus kBodyTooLarge{413, "Payload Too Large"};
constexpr const char* kExpect = "Expect";

}  // namespace

// No read starts here: beginRequest needs weak_from_this, which works once a shared_ptr owns the
// object, so the owner calls start afterwards. The local address is stored because detachSocket
// can take the socket away later.
HttpServerConnection::HttpServerConnection(std::shared_ptr<AsyncSocket> socket,
                                           std::shared_ptr<Reactor> reactor,
                                           std::shared_ptr<RandomSource> randomSource,
                                           const SocketAddress& remote, std::string scheme,
                                           std::shared_ptr<BufferChainAllocator> allocator,
                                           const std::shared_ptr<WebRequestHandler>& handler,
                                           CloseDelegate onClosed)
    : socket_(std::move(socket)),
      reactor_(std::move(reactor)),
      randomSource_(std::move(randomSource)),
      remote_(remote),
      prefix_(log::formatText("[%s]", remote)),
      local_(socket_->localAddress()),
      scheme_(std::move(scheme)),
      allocator_(std::move(allocator)),
      handler_(handler),
      onClosed_(onClosed),
      writer_(reactor_, socket_, *this, remote_, prefix_),
      deadlineTimer_(reactor_),
      acceptedAt_(reactor_->timeProvider()->steadyNow()) {
    // A response goes out as head, body pieces and the last chunk; waiting for the
    // client's acknowledgement between them would stall every small answer.
    try {
        const int32_t noDelay = 1;
        socket_->setSockOpt(sockopt::kLevelTcp, sockopt::kTcpNoDelay, &noDelay, sizeof noDelay);
    } catch (const std::exception&) {
    }
    // Source and sink must exist even before the first head, since failExchange uses the sink
    // without a null test when a connection closes early.
    beginExchange();
}

HttpServerConnection::~HttpServerConnection() {
    // A decision that comes later finds the weak pointer in the upgrade callback expired, so the
    // acceptor is told here that nobody waits for it any more.
    if (upgradeAcceptor_ && !upgradeAcceptor_->isComplete()) {
        logf(kLog, log::Debug, "Canceling pending upgrade acceptor for %s:%s",
             remote_.addressString(), remote_.port());
        upgradeAcceptor_->cancel();
    }
    // resetConnection leaves socket_ set, so this also runs for a connection already reset; it is
    // null after detachSocket alone.
    if (socket_) {
        // A receive may still be writing into the head buffer or the parser's chain.
        socket_->cancel();
        socket_->attach(head_.storage());
        socket_->attach(std::make_shared<Exchange>(std::move(exchange_)));
        socket_->attach(std::make_shared<BufferChainPtr>(writer_.reset()));
    }
}

// Names for the log. Head means that a request head is awaited, Body that its body is being read,
// Waiting that input is done or refused and an answer is due. Closed is final.
const char* HttpServerConnection::phaseName(Phase phase) {
    switch (phase) {
        case Phase::Head:
            return "Head";
        case Phase::Body:
            return "Body";
        case Phase::Waiting:
            return "Waiting";
        case Phase::Closed:
            return "Closed";
    }
    return "?";
}

void HttpServerConnection::setUpgradeHandler(const std::shared_ptr<HttpUpgradeHandler>& handler) {
    upgradeHandler_ = handler;
}

void HttpServerConnection::start() {
    noteActivity();
    // The first head is timed from the accept, so a client that sends nothing is bound by the head
    // timeout as well. Later heads are timed from their first byte. Set before armDeadline, which
    // reads it.
    exchange_.headBegan = acceptedAt_;
    armDeadline();
    startRead();
}

void HttpServerConnection::close() {
    if (phase_ == Phase::Closed) {
        return;
    }
    // Must precede the reset, which replaces the exchange and detaches the request; after it there
    // would be nobody left to tell.
    failExchange(kRequestReadFailed, kSinkSendFailed);
    resetConnection();
}

void HttpServerConnection::noteActivity() {
    lastActivity_ = reactor_->timeProvider()->steadyNow();
}

bool HttpServerConnection::waitsOnClient() const {
    // A pending read counts when the client owes a head or a body. The read-ahead kept up while a
    // complete request is being answered does not count, since then the server is the one who
    // owes.
    return writer_.waitsOnClient() ||
           (readPending_ && (!exchange_.request || phase_ == Phase::Body));
}

// The nearer of the two deadlines: the client's silence while it owes bytes or
// has bytes to take, and the time the head being read has taken.
void HttpServerConnection::armDeadline() {
    const SteadyTime now = reactor_->timeProvider()->steadyNow();
    // With an idle timeout of 30 s and 12 s of silence the timer gets 18 s. When nothing is
    // expected from the client, it looks again after a full timeout.
    Duration next = waitsOnClient() ? idleTimeout_ - (now - lastActivity_) : idleTimeout_;
    if (phase_ == Phase::Head && exchange_.headBegan) {
        next = std::min(next, headTimeout_ - (now - *exchange_.headBegan));
    }
    // An overdue deadline leaves a negative rest, which is raised to zero.
    deadlineTimer_.start(
        std::max(next, Duration()), [this] { onDeadline(); }, false);
}

// Activity moves lastActivity_ without touching the timer, so firing does not yet mean that time
// is up. Both limits are tested against the clock, and if neither is reached the timer is set for
// what remains.
void HttpServerConnection::onDeadline() {
    const SteadyTime now = reactor_->timeProvider()->steadyNow();
    if (phase_ == Phase::Head && exchange_.headBegan &&
        now - *exchange_.headBegan >= headTimeout_) {
        logf(kLog, log::Notice, "%s No whole request head within %s, closing", prefix(),
             headTimeout_);
        close();
        return;
    }
    if (waitsOnClient() && now - lastActivity_ >= idleTimeout_) {
        logf(kLog, log::Notice, "%s Client idle for %s in state %s, closing", prefix(),
             idleTimeout_, phaseName(phase_));
        close();
        return;
    }
    armDeadline();
}

// Assigning a fresh Exchange clears the parser, the counters and the flags together. The two
// callbacks drive the flow afterwards: the source asks for more request body, the sink announces
// response body to send.
void HttpServerConnection::beginExchange() {
    exchange_ = Exchange();
    exchange_.bodySource = std::make_shared<DataSourceImpl<BufferChainPtr>>();
    exchange_.bodySource->setReadyCallback(
        makeDelegate<&HttpServerConnection::pumpRequestBody>(this));
    exchange_.responseSink = std::make_shared<DataSinkImpl<BufferChainPtr>>();
    exchange_.responseSink->setReadyCallback(
        makeDelegate<&HttpServerConnection::sendResponseBody>(this));
}

// The old exchange may be the caller's own (its sink's ready callback, its
// parser's chain), so it is kept until the next one retires, never dropped
// inside the call.
void HttpServerConnection::retireExchange() {
    // Detached first, so that a handler still holding the old request or response cannot act on
    // the exchange that follows.
    if (exchange_.request) {
        exchange_.request->detach();
    }
    writer_.reset();
    retired_ = std::move(exchange_);
    beginExchange();
}

void HttpServerConnection::startRead() {
    // Keeps a single receive outstanding. Callers can therefore ask for a read whenever they could
    // use one, without checking first.
    if (readPending_ || phase_ == Phase::Closed) {
        return;
    }
    if (peerClosed_) {
        endOfInput();
        return;
    }
    // Between chunks the parser wants a line whose length is not known beforehand. It is read
    // through the head buffer, where bytes that turn out to belong to the next request can stay.
    const bool framingLine = exchange_.request && exchange_.request->isChunked() &&
                             exchange_.parser && !exchange_.parser->needsCompleteFill();
    if (phase_ == Phase::Body && !framingLine) {
        receiveIntoParser();
    } else {
        receiveIntoHead();
    }
    // The go-ahead waits until the body is really being read, so it follows the dispatch to the
    // handler. If receiveIntoParser reset the connection, the new exchange has the flag cleared.
    if (exchange_.continueDue) {
        sendContinue();
    }
}

void HttpServerConnection::receiveIntoHead() {
    // A chunk's size line or trailer: read no further than the parser wants, so
    // that little of the next request comes along with it.
    const MutableBuffer region =
        head_.space(phase_ == Phase::Body ? exchange_.parser->bytesWanted() : kHeadBufferBytes);
    // A full buffer stops the read-ahead during an answer; finishResponse later goes on with the
    // bytes already held.
    if (region.size == 0) {
        return;
    }
    // Set before the call, because a completion that ran inside it would clear the flag and a
    // later assignment would leave it set with no read pending.
    readPending_ = true;
    socket_->receive(&region, 1, false, makeDelegate<&HttpServerConnection::onReceive>(this));
}

void HttpServerConnection::receiveIntoParser() {
    WebEncodingParser* parser = exchange_.parser.get();
    const BufferChain chain = parser->buffer();
    if (chain.empty()) {
        logf(kLog, log::Warning, "Failed to allocate buffer chain");
        failExchange(kRequestNoBuffer, kSinkNoBuffer);
        resetConnection();
        return;
    }
    // The list is a member so that it outlasts this function; it is rebuilt here, where no other
    // read is pending.
    receiveList_.clear();
    uint64_t wanted = parser->bytesWanted();
    for (BufferChainCursor cursor(chain, parser->bufferOffset()); wanted > 0 && !cursor.atEnd();) {
        const MutableBuffer region = cursor.current();
        // Stops at what the parser wants, so that bytes after the body do not land in its chain.
        // With 5000 wanted and regions of 4096 each, the list gets 4096 and 904.
        const uint64_t n = std::min<uint64_t>(region.size, wanted);
        receiveList_.push_back({region.data, static_cast<size_t>(n)});
        wanted -= n;
        cursor.advance(n);
    }
    readPending_ = true;
    // The chain belongs to this exchange; a reset hands it to the socket.
    socket_->receive(receiveList_.data(), receiveList_.size(), parser->needsCompleteFill(),
                     makeDelegate<&HttpServerConnection::onParserReceive>(this));
}

// A client that closes only its sending side after its request still gets the
// answer: the end of its stream is noted and the bytes it sent are served. Once
// the answer is on its way, the end of the stream cannot be told from a client
// that has gone (a web view leaving mid-download), so the connection closes and
// whoever streams the answer hears of it.
bool HttpServerConnection::readFailed(int error, bool endOfStream) {
    if (error == 0 && !endOfStream) {
        return false;
    }
    logf(kLog, log::Debug, "%s Socket read failure (%d, %d)", prefix(), error, endOfStream);
    if (error == 0 && !writer_.answerUnderWay()) {
        logf(kLog, log::Debug, "%s Client closed its sending side in state %s", prefix(),
             phaseName(phase_));
        // Returning false lets the caller serve the bytes that came with the end of the stream.
        // The next startRead then goes to endOfInput instead of the socket.
        peerClosed_ = true;
        return false;
    }
    close();
    return true;
}

// Called instead of a read once the client has closed its side: a head or body
// that still needs bytes never gets them; an answer still due is finished first.
void HttpServerConnection::endOfInput() {
    // With a request being answered or a refusal going out neither branch applies. The end of that
    // answer leads back here through startRead, or resets the connection directly.
    if (phase_ == Phase::Body) {
        logf(kLog, log::Debug, "%s Client closed its side before the request body ended",
             prefix());
        close();
    } else if (!exchange_.request && writer_.state() == ServerResponseWriter::State::Idle) {
        resetConnection();
    }
}

void HttpServerConnection::onReceive(size_t bytes, int error, bool endOfStream) {
    readPending_ = false;
    noteActivity();
    heardFrom_ = heardFrom_ || bytes > 0;
    // The bytes are recorded before the failure test, since the end of the stream can arrive
    // together with the last of them.
    head_.received(bytes);
    if (readFailed(error, endOfStream)) {
        return;
    }
    logf(kLog, log::Debug, "%s Received %u bytes, gotHeaders=%s, headerSize = %s", prefix(), bytes,
         phase_ == Phase::Head ? "false" : "true", head_.size());
    // In the body phase these are a chunk's framing bytes. If feeding them resets the connection,
    // pumpRequestBody sees the changed phase and returns.
    if (phase_ == Phase::Body) {
        feedBufferedBody();
        pumpRequestBody();
    } else {
        processHeaderData();
    }
}

void HttpServerConnection::onParserReceive(size_t bytes, int error, bool endOfStream) {
    readPending_ = false;
    noteActivity();
    heardFrom_ = heardFrom_ || bytes > 0;
    // Bytes that came along with an error or the end of the stream are parsed first. On false the
    // connection is already reset, and nothing more may be done with it.
    if (bytes > 0 && !processBody(bytes)) {
        return;
    }
    if (readFailed(error, endOfStream)) {
        return;
    }
    pumpRequestBody();
}

void HttpServerConnection::processHeaderData() {
    if (writer_.state() == ServerResponseWriter::State::Refusal) {
        // The connection closes once the refusal is out; a read that was ahead
        // of it brings nothing to serve.
        return;
    }
    // Bytes of a following request stay in the head buffer until the current answer is finished.
    // Reading goes on meanwhile, as this is how a client that has gone away is noticed.
    if (exchange_.request) {
        logf(kLog, log::Debug, "%s Header data received but still processing previous request",
             prefix());
        startRead();
        return;
    }
    // On a kept connection the head clock starts with the first byte, so waiting between requests
    // falls under the idle timeout alone. The timer is set anew because the head limit may be the
    // nearer one.
    if (head_.size() > 0 && !exchange_.headBegan) {
        exchange_.headBegan = reactor_->timeProvider()->steadyNow();
        armDeadline();
    }
    switch (head_.scanHead()) {
        case RequestHeadScanner::Result::Complete:
            beginRequest(head_.scanner().headLength());
            return;
        case RequestHeadScanner::Result::NeedMore:
            if (head_.size() > 0) {
                logf(kLog, log::Notice, "%s No CRLF found in %u chars", prefix(), head_.size());
            }
            startRead();
            return;
        case RequestHeadScanner::Result::TooLarge:
            logf(kLog, log::Notice, "No double CRLF received in first %u bytes, closing",
                 kHeadBufferBytes);
            refuse(kHeadTooLarge, "Request head too large");
            return;
        case RequestHeadScanner::Result::Malformed:
            // Parsing such a head at all would be guessing where its body starts.
            logf(kLog, log::Notice, "%s Malformed request head (%s), closing", prefix(),
                 head_.scanner().error());
            refuse(httpstatus::BadRequest, "Malformed request");
            return;
    }
}

// An answer to a head that is never parsed; the connection closes after it.
void HttpServerConnection::refuse(const HttpStatus& status, const char* text) {
    // No request object is made, so handlers do not see such a head and the writer produces the
    // answer by itself.
    exchange_.headBegan.reset();
    phase_ = Phase::Waiting;
    writer_.refuse(status, text);
}

void HttpServerConnection::onRefusalWritten() {
    // There is no request to inform, so the reset needs no failExchange before it.
    resetConnection();
}

void HttpServerConnection::beginRequest(uint64_t headLength) {
    exchange_.request = std::make_shared<HttpRequest>(
        weak_from_this(), head_.data(), headLength, exchange_.bodySource, exchange_.responseSink);
    exchange_.headBegan.reset();
    HttpRequest& request = *exchange_.request;
    request.setPeer(WebPeer{remote_, local_, scheme_});
    // Must follow the construction of the request, which parses these bytes in the buffer. What
    // remains is the start of the body or the next request: 120 bytes received with a 100-byte
    // head leave 20.
    head_.consume(headLength);
    const MessageHeaders& head = request.headers();
    if (kLog.isEnabled(log::Debug)) {
        logf(kLog, log::Debug, "%s %s %s", prefix(), head.method().str(), head.targetPath().str());
    }
    if (kMessageLog.isEnabled(log::Debug)) {
        logf(kMessageLog, log::Debug, "from %s:\n%s", remote_, loggableHead(head));
    }
    if (!request.isValid()) {
        logf(kLog, log::Notice, "%s Invalid HTTP request", prefix());
        phase_ = Phase::Waiting;
        // The body of such a request is not read; marking the input complete keeps a later failure
        // from being reported as a read error.
        request.markInputComplete();
        if (request.problem() == HttpRequest::HeadProblem::BodyTooLarge) {
            replyAndClose(kBodyTooLarge, "Request body too large");
        } else {
            replyAndClose(httpstatus::BadRequest, "Malformed request");
        }
        return;
    }
    if (request.expectsBody()) {
        phase_ = Phase::Body;
        if (request.isChunked()) {
            exchange_.parser = std::make_unique<ChunkedEncodingParser>(allocator_);
        } else {
            exchange_.parser =
                std::make_unique<PlainEncodingParser>(allocator_, request.contentLength());
        }
        // The go-ahead is owed for a request with a body from an HTTP/1.1 client that asks for it;
        // an HTTP/1.0 client would not understand an interim answer.
        const auto expect = head.find(kExpect);
        exchange_.continueDue = expect != head.end() && request.keepAlive() &&
                                equalsIgnoreCase(expect.value(), "100-continue");
    } else {
        phase_ = Phase::Waiting;
        // Without a body the source is finished before dispatch, so the handler finds the input
        // already complete.
        endRequestBody();
    }
    // The handler may close the connection and cause its owner to let go; the members read after
    // the call need the object alive.
    const std::shared_ptr<HttpServerConnection> self = shared_from_this();
    dispatchRequest();
    // The handler may also have answered to the end, in which case finishResponse has retired the
    // exchange and carried on by itself.
    if (phase_ == Phase::Closed || !exchange_.request) {
        return;
    }
    if (phase_ == Phase::Body) {
        // Body bytes that came with the head must pass the parser before any from the socket, or
        // the body would be out of order.
        feedBufferedBody();
        pumpRequestBody();
    } else {
        startRead();
    }
}

void HttpServerConnection::replyAndClose(const HttpStatus& status, const char* text) {
    const auto response = exchange_.request->createResponse(status, StringSection());
    // Set before send, because send starts the response, and finishResponse reads the flag to
    // decide whether the connection stays open.
    static_cast<HttpRequest::Response&>(*response).setCloseConnection();
    response->headers().addField(sectionOf(httpheader::ContentType), sectionOf("text/plain"));
    response->send(text, std::strlen(text));
}

// Upgrades are split off first. For the rest, a handler that returns true has answered or will do
// so later with the request it was given; false, or a handler that no longer exists, leads to 404.
void HttpServerConnection::dispatchRequest() {
    HttpRequest& request = *exchange_.request;
    const MessageHeaders& head = request.headers();
    if (head.isConnectionUpgrade()) {
        handleUpgrade();
        return;
    }
    const auto handler = handler_.lock();
    bool handled = false;
    if (handler) {
        try {
            handled = handler->handleRequest(exchange_.request);
        } catch (const std::exception& error) {
            logf(kLog, log::Warning, "%s Request handler threw exception: %s", prefix(),
                 error.what());
            // A request creates one response and a second creation throws, so the error text is
            // sent only if the handler had not got that far.
            if (exchange_.request && !exchange_.request->response()) {
                const std::string text =
                    std::string("Request handler threw exception: ") + error.what();
                exchange_.request->sendSimpleResponse(httpstatus::InternalServerError,
                                                      sectionOf(text), StringSection(), true);
            }
            return;
        }
    }
    // The request may be gone if the connection was reset inside the handler; the references taken
    // above must not be used then.
    if (!handled && exchange_.request) {
        logf(kLog, log::Notice, "%s No handler found for %s", prefix(), head.targetPath().str());
        request.sendSimpleResponse(httpstatus::NotFound, sectionOf("No handler found for request"),
                                   StringSection(), true);
    }
}

void HttpServerConnection::handleUpgrade() {
    HttpRequest& request = *exchange_.request;
    const MessageHeaders& head = request.headers();
    const auto handler = upgradeHandler_.lock();
    if (!handler) {
        logf(kLog, log::Notice, "%s No connection upgrade handler found for %s", prefix(),
             head.targetPath().str());
        request.sendSimpleResponse(httpstatus::NotFound,
                                   sectionOf("No connection upgrade handler found for request"),
                                   StringSection(), true);
        return;
    }
    WebResponseInfo refusal;
    if (!checkWebSocketUpgradeRequest(head, refusal)) {
        // The check may supply a complete refusal of its own; without usable headers in it a plain
        // 400 is sent.
        if (refusal.headers.isValid()) {
            request.sendInfoResponse(refusal);
        } else {
            request.sendSimpleResponse(httpstatus::BadRequest, sectionOf("Invalid upgrade request"),
                                       StringSection(), true);
        }
        return;
    }
    // The decision may come after the connection is gone. A shared pointer here could also form a
    // cycle, since the connection holds the acceptor and the acceptor may hold this callback.
    const std::weak_ptr<HttpServerConnection> weak = weak_from_this();
    try {
        upgradeAcceptor_ =
            handler->upgrade(head, [weak](bool accepted, const WebResponseInfo& info,
                                          HttpUpgradeHandler::UpgradeAcceptor* acceptor) {
                if (const auto self = weak.lock()) {
                    self->onUpgradeDecision(accepted, info, acceptor);
                }
            });
    } catch (const std::exception& error) {
        logf(kLog, log::Warning, "%s Connection upgrade handler threw exception: %s", prefix(),
             error.what());
        if (exchange_.request && !exchange_.request->response()) {
            const std::string text =
                std::string("Request handler threw exception: ") + error.what();
            exchange_.request->sendSimpleResponse(httpstatus::InternalServerError, sectionOf(text),
                                                  StringSection(), true);
        }
        return;
    }
    // No acceptor and no response means that the upgrade was declined without an answer. A
    // decision made inside the call may already have replaced the exchange, hence the test before
    // `request` is used.
    if (!upgradeAcceptor_ && exchange_.request && !exchange_.request->response()) {
        request.sendSimpleResponse(httpstatus::NotFound,
                                   sectionOf("No connection upgrade handler found for request"),
                                   StringSection(), true);
    }
}

void HttpServerConnection::onUpgradeDecision(bool accepted, const WebResponseInfo& info,
                                             HttpUpgradeHandler::UpgradeAcceptor* acceptor) {
    // Owned locally, because the exchange may be replaced while the calls below still use the
    // request.
    const std::shared_ptr<HttpRequest> request = exchange_.request;
    // A decision that comes twice, or after an answer or a close, is dropped here.
    if (!request || request->response() || phase_ == Phase::Closed) {
        return;
    }
    if (!accepted) {
        if (info.headers.isValid()) {
            request->sendInfoResponse(info);
        } else {
            request->sendSimpleResponse(httpstatus::NotFound,
                                        sectionOf("Web socket request failed"), StringSection(),
                                        true);
        }
        return;
    }
    const std::string protocol = acceptor != nullptr ? acceptor->protocol() : std::string();
    const auto webSocket =
        acceptWebSocketUpgrade(*request, *this, reactor_, randomSource_, sectionOf(protocol));
    if (webSocket && acceptor != nullptr) {
        acceptor->accept(webSocket);
        return;
    }
    // Without a WebSocket the client still waits for an answer, so it gets a 500 as an ordinary
    // response.
    if (!webSocket) {
        logf(kLog, log::Info, "%s Failed to accept web socket request to %s", prefix(),
             request->headers().targetPath().str());
        request->sendSimpleResponse(httpstatus::InternalServerError,
                                    sectionOf("Failed to get socket for websocket upgrade"),
                                    StringSection(), true);
    }
}

// Bytes of the body that are in the head buffer (they came with the head, or are a
// chunk's framing) go through the parser; what it does not take belongs to the
// next request and stays.
void HttpServerConnection::feedBufferedBody() {
    while (phase_ == Phase::Body && head_.size() > 0) {
        WebEncodingParser* parser = exchange_.parser.get();
        if (parser->isFinished() || parser->hasFailed()) {
            return;
        }
        // The bytes are copied into the parser's chain and leave the head buffer after parsing,
        // when it is known how many the parser used.
        const uint64_t wanted = std::min(parser->bytesWanted(), head_.size());
        const BufferChain chain = parser->buffer();
        const uint64_t written =
            chain.empty() ? 0 : writeToChain(chain, parser->bufferOffset(), head_.data(), wanted);
        // Without progress the loop would not end, so this is treated as a lack of buffers.
        if (wanted == 0 || written == 0) {
            logf(kLog, log::Warning, "Failed to allocate buffer chain");
            failExchange(kRequestNoBuffer, kSinkNoBuffer);
            resetConnection();
            return;
        }
        // The reset has already cleared the head buffer and moved the parser out of the exchange,
        // so neither may be touched.
        if (!processBody(written)) {
            return;
        }
        // The parser's surplus is a running total, so the part already accounted for is
        // subtracted. If 10 bytes were written and the total rose from 0 to 4, 6 are consumed and
        // 4 stay for the next request.
        const uint64_t surplus = parser->surplus() - exchange_.surplusReturned;
        exchange_.surplusReturned = parser->surplus();
        head_.consume(written - surplus);
    }
}

// False when the body is malformed or too large; the connection is then reset.
bool HttpServerConnection::processBody(uint64_t count) {
    WebEncodingParser* parser = exchange_.parser.get();
    std::string problem;
    // The parser reports bad framing in two ways, by a flag and by an exception; both end up in
    // `problem`.
    try {
        parser->process(count);
        if (parser->hasFailed()) {
            problem = "bad framing";
        }
    } catch (const BadFormatError& error) {
        problem = error.what();
    }
    const BufferChainPtr body = parser->body();
    // The size of a chunked body is not known from its head, so the limit is checked as it
    // arrives: bytes already delivered plus those waiting in the parser. Exactly 2^40 still
    // passes.
    if (problem.empty() && exchange_.bodyBytes + body.size() > HttpRequest::kMaxBodyBytes) {
        problem = "body too large";
    }
    if (problem.empty()) {
        return true;
    }
    logf(kLog, log::Notice, "%s Malformed request body (%s) in state %s", prefix(), problem,
         phaseName(phase_));
    failExchange(kRequestBadBody, kSinkSendFailed);
    resetConnection();
    return false;
}

// Runs after each receive and whenever the source's consumer is ready again, so each call picks up
// where the last one stopped.
void HttpServerConnection::pumpRequestBody() {
    if (phase_ != Phase::Body) {
        return;
    }
    WebEncodingParser* parser = exchange_.parser.get();
    for (BufferChainPtr body = parser->body(); body; body = parser->body()) {
        const uint64_t size = body.size();
        if (!exchange_.bodySource->trySend(body)) {
            // The consumer still holds the previous chain (or is not there yet): the
            // socket is not read until it takes this one.
            return;
        }
        // The consumer runs inside trySend and may end the exchange; `parser` then belongs to the
        // old one, so the phase is tested before it is used.
        if (phase_ != Phase::Body) {
            return;
        }
        // Cleared after the source has accepted the chain, so that a refused one is still there to
        // be offered again.
        parser->clearBody();
        exchange_.bodyBytes += size;
    }
    // Reached once all parsed bytes are handed over, so the consumer does not hear of the end
    // before it has the whole body.
    if (parser->isFinished()) {
        phase_ = Phase::Waiting;
        endRequestBody();
        // Finishing the source can complete the answer or close the connection; another read is
        // due here only if the phase is unchanged.
        if (phase_ == Phase::Waiting) {
            startRead();
        }
        return;
    }
    startRead();
}

void HttpServerConnection::endRequestBody() {
    // Marked before finish, so that a consumer that hears of the end finds isInputComplete true.
    exchange_.request->markInputComplete();
    exchange_.continueDue = false;
    exchange_.bodySource->finish();
}

void HttpServerConnection::sendContinue() {
    // An interim answer cannot be put into the middle of other output; the flag stays set in that
    // case.
    if (writer_.state() != ServerResponseWriter::State::Idle) {
        return;
    }
    exchange_.continueDue = false;
    writer_.sendContinue();
}

// Reached when a handler starts its response. Both the request and its response must exist by
// then, since the writer takes the head from them.
void HttpServerConnection::startResponse() {
    if (!exchange_.request) {
        throw std::runtime_error("Can't start a response without a request");
    }
    if (!exchange_.request->response()) {
        throw std::runtime_error("No response to start");
    }
    // A client waiting for the go-ahead gets it before the answer, which may still
    // depend on the body (a relay, an echo).
    if (exchange_.continueDue) {
        sendContinue();
    }
    writer_.start(exchange_.request, exchange_.responseSink);
}

void HttpServerConnection::sendResponseBody() {
    writer_.sendBody();
}

void HttpServerConnection::onClientTookBytes() {
    // Each piece the client takes counts as activity, so a slow but steady download is not closed
    // as idle.
    noteActivity();
}

void HttpServerConnection::onResponseWritten() {
    finishResponse();
}

void HttpServerConnection::onWriteFailed() {
    close();
}

void HttpServerConnection::onBodyMismatch() {
    // The head with its length is already out and cannot be corrected, so closing is the way to
    // tell the client that the body is not what was announced.
    abortResponse();
}

void HttpServerConnection::finishResponse() {
    // Owned locally because retireExchange below moves the exchange's own pointer away.
    const std::shared_ptr<HttpRequest> request = exchange_.request;
    const MessageHeaders& head = request->headers();
    if (kLog.isEnabled(log::Debug)) {
        logf(kLog, log::Debug, "%s %s %s Response finished", prefix(), head.method().str(),
             head.targetPath().str());
    }
    // A body still arriving cannot be skipped safely, so the connection ends.
    if (!request->response() || request->response()->closesConnection() || phase_ == Phase::Body) {
        resetConnection();
        return;
    }
    // The order matters: the fresh exchange has no request, and the Head phase must be set before
    // the buffer is scanned. The scan is called directly because the next request may already be
    // buffered in full, with no further receive to announce it.
    retireExchange();
    phase_ = Phase::Head;
    processHeaderData();
}

void HttpServerConnection::abortResponse() {
    if (phase_ == Phase::Closed) {
        return;
    }
    logf(kLog, log::Notice, "%s Response abandoned, closing", prefix());
    failExchange(kRequestReadFailed, kSinkSendFailed);
    resetConnection();
}

void HttpServerConnection::failExchange(unsigned requestError, uint32_t sinkError) {
    // Whoever streams the answer hears of the failure through the sink. The request's error
    // handler is called only while input is still due, since a request read in full has not failed
    // to arrive.
    exchange_.responseSink->setError(sinkError);
    if (const std::shared_ptr<HttpRequest> request = exchange_.request) {
        if (!request->isInputComplete()) {
            request->notifyError(requestError);
        }
    }
}

std::shared_ptr<AsyncSocket> HttpServerConnection::detachSocket() {
    if (!socket_) {
        return nullptr;
    }
    // Taken out first, so that resetConnection finds no socket and leaves the one being handed
    // over alone. Cancelling the read and attaching the head buffer is therefore done here. A
    // second call returns null.
    std::shared_ptr<AsyncSocket> socket = std::exchange(socket_, nullptr);
    socket->cancel();
    socket->attach(head_.storage());
    resetConnection();
    return socket;
}

void HttpServerConnection::resetConnection() {
    if (phase_ == Phase::Closed) {
        return;
    }
    logf(kLog, log::Debug, "%s Resetting connection", prefix());
    // Set before anything else is torn down, so that a nested close or reset returns at once and
    // the owner is notified a single time.
    phase_ = Phase::Closed;
    deadlineTimer_.cancel();
    if (socket_) {
        socket_->cancel();
        socket_->attach(head_.storage());
    }
    if (exchange_.request) {
        logf(kLog, log::Debug, "%s Detaching current request", prefix());
    }
    // The socket may still hold buffers of the exchange; they go with it.
    auto retired = std::make_shared<Exchange>(std::move(exchange_));
    if (retired->request) {
        // From here on the handler's request and response no longer reach this connection, even if
        // the handler keeps them.
        retired->request->detach();
    }
    auto sending = std::make_shared<BufferChainPtr>(writer_.reset());
    if (socket_) {
        socket_->attach(retired);
        socket_->attach(sending);
    } else {
        // Without a socket to hold them, the old exchange and its buffers are released in a later
        // task, as the current call may have come from one of their own callbacks.
        reactor_->post(liveness_, [retired, sending] {});
    }
    // Leaves a valid sink and source behind, since later calls on the closed connection may still
    // use them.
    beginExchange();
    head_.clear();
    readPending_ = false;
    // Last, because the owner may let go of the connection in response; no member is touched after
    // it.
    onClosed_(this);
}

}  // namespace quorvel
