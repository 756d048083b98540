/*
 * Drives one HTTP exchange as a state machine whose current step is phase_. Starting the request
 * fixes the body framing and completes the head; then the pool supplies a connection, which is
 * opened if needed, given the request, and reports back through onResponse() or onError(). Those
 * two may loop back: a redirect re-enters at startSend() with a new head, a challenge answer or
 * retry at waitForConnection() with the head already complete. attempt_ is replaced on each pass,
 * while allowance_ lasts for the whole request and bounds the loops. Streamed body data flows
 * separately, from bodySink_ through pumpBody() to bodySource_.
 */
#include "http/client/net_http_client_request.h"

#include <stdexcept>

#include "foundation/base/bad_format_error.h"
#include "foundation/log/logger.h"
#include "foundation/reactor/reactor.h"
#include "http/auth/web_client_authenticator.h"
#include "http/client/http_client_connection.h"
#include "http/client/http_connection_pool.h"
#include "http/client/keep_alive.h"
#include "http/client/net_error.h"
#include "http/client/net_http_client_response.h"
#include "http/cookies/cookie_store.h"
#include "http/message/http_constants.h"
#include "http/message/lexical.h"
#include "http/message/section_of.h"
#include "http/message/uri.h"

namespace quorvel {

namespace {

const Logger kLog("netclientrequest");

bool isSecureScheme(StringSection scheme) {
    return scheme == "https" || scheme == "wss";
}

constexpr uint32_t kProxyAuthenticationRequired = 407;
constexpr uint32_t kTemporaryRedirect = 307;

// Covers 301, 302 and 307. Other 3xx answers, such as 303 or 308, go to the caller like a final
// response.
bool isFollowedRedirect(uint32_t status) {
    return status == httpstatus::MovedPermanently.code || status == httpstatus::Found.code ||
           status == kTemporaryRedirect;
}

}  // namespace

const Duration NetHttpClientRequest::kDefaultResponseTimeout = Duration::seconds(60);
const Duration NetHttpClientRequest::kDefaultBodyTimeout = Duration::seconds(600);

const char* toString(NetHttpClientRequest::Phase phase) {
    using Phase = NetHttpClientRequest::Phase;
    switch (phase) {
        case Phase::New:
            return "New";
        case Phase::WaitingForConnection:
            return "WaitingForConnection";
        case Phase::Connecting:
            return "Connecting";
        case Phase::Sending:
            return "Sending";
        case Phase::Sent:
            return "Sent";
        case Phase::Answered:
            return "Answered";
        case Phase::Failed:
            return "Failed";
        case Phase::Cancelled:
            return "Cancelled";
    }
    return "?";
}

NetHttpClientRequest::NetHttpClientRequest(std::shared_ptr<Reactor> reactor,
                                           std::shared_ptr<HttpConnectionPool> pool,
                                           std::shared_ptr<WebClientAuthenticator> authenticator,
                                           StringSection method, StringSection scheme,
                                           StringSection authority, StringSection connectAuthority,
                                           StringSection path)
    : reactor_(std::move(reactor)),
      pool_(std::move(pool)),
      authenticator_(std::move(authenticator)),
      url_(makeUrl(scheme, authority, path)),
      connectAuthority_(connectAuthority.str()),
      secure_(isSecureScheme(scheme)),
      head_(method, path, sectionOf(httpversion::Http11)),
      bodySink_(std::make_shared<DataSinkImpl<BufferChainPtr>>()),
      bodySource_(std::make_shared<DataSourceImpl<BufferChainPtr>>()) {
    // Host and url_ come from authority, while connectAuthority only tells the pool where to
    // connect, so the two may differ.
    head_.addField(sectionOf(httpheader::Host), authority);
    // Either end can unblock the transfer, new input from the caller or room towards the
    // connection, so both run the same pump.
    bodySink_->setReadyCallback(makeDelegate<&NetHttpClientRequest::pumpBody>(this));
    bodySource_->setReadyCallback(makeDelegate<&NetHttpClientRequest::pumpBody>(this));
}

NetHttpClientRequest::~NetHttpClientRequest() {
    if (isAttached()) {
        attempt_.connection->abort();
    }
}

void NetHttpClientRequest::moveTo(Phase next) {
    logf(kLog, log::Debug, "Request to %s: %s -> %s", connectAuthority_, toString(phase_),
         toString(next));
    phase_ = next;
}

// Answered is left out on purpose of the phases tested here: cancelling or destroying a request
// after its answer does not abort the connection the response came on.
bool NetHttpClientRequest::isAttached() const {
    return attempt_.connection &&
           (phase_ == Phase::Connecting || phase_ == Phase::Sending || phase_ == Phase::Sent);
}

unsigned NetHttpClientRequest::state() const {
    switch (phase_) {
        case Phase::New:
            return New;
        case Phase::WaitingForConnection:
        case Phase::Connecting:
            return WaitingForConnection;
        case Phase::Sending:
            return Sending;
        case Phase::Sent:
            return Sent;
        case Phase::Answered:
            // A server may answer before the upload ends. A chunked request whose body is still
            // flowing then shows Sending, and changes to Sent once pumpBody() has finished
            // bodySource_.
            return framing_ == BodyFraming::Chunked && !bodySource_->finished() ? Sending : Sent;
        case Phase::Failed:
            return Failed;
        case Phase::Cancelled:
            return stateWhenCancelled_;
    }
    return Failed;
}

void NetHttpClientRequest::setResponseHandler(
    const Delegate<void(const std::shared_ptr<WebClientResponse>&)>& handler) {
    responseHandler_ = handler;
}

void NetHttpClientRequest::setErrorHandler(const Delegate<void(unsigned)>& handler) {
    errorHandler_ = handler;
}

void NetHttpClientRequest::setCloseConnection() {
    if (closeConnection_) {
        return;
    }
    closeConnection_ = true;
    head_.addField(sectionOf(httpheader::Connection), sectionOf("close"));
    // Reaches only the connection held now; onConnection() applies the flag to those of later
    // tries.
    if (attempt_.connection) {
        attempt_.connection->setCloseConnection(true);
    }
}

// Copies the data into body_, so the caller's buffer may go once this returns and a retry or
// challenge answer can send the same bytes again. A non-zero length replaces a Content-Length the
// caller set; with length 0 the caller's own field stays. Throws std::logic_error unless the
// request is still New.
void NetHttpClientRequest::send(const void* data, uint64_t length) {
    if (phase_ != Phase::New) {
        throw std::logic_error("Unexpected call");
    }
    if (length > 0) {
        head_.removeField(httpheader::ContentLength);
        head_.addNumberField(sectionOf(httpheader::ContentLength), length);
        const auto* bytes = static_cast<const uint8_t*>(data);
        body_.assign(bytes, bytes + length);
    } else {
        // Throws BadFormatError for a malformed caller-supplied length, phase unchanged.
        static_cast<void>(head_.contentLength());
    }
    start(BodyFraming::Whole);
}

void NetHttpClientRequest::startStreaming() {
    if (phase_ != Phase::New) {
        throw std::logic_error("Unexpected call");
    }
    // Checks a Content-Length set by the caller before anything changes, so a malformed one throws
    // here and leaves the request in New.
    static_cast<void>(head_.contentLength());
    // The caller's own Content-Length, or raw mode, rules out chunked framing. Either way the body
    // is streamed, so the request is neither retried nor used to answer a challenge.
    if (!rawStream_ && head_.find(httpheader::ContentLength) == head_.end()) {
        head_.addField(sectionOf(httpheader::TransferEncoding), sectionOf("chunked"));
        start(BodyFraming::Chunked);
    } else {
        start(BodyFraming::Unframed);
    }
}

void NetHttpClientRequest::cancel() {
    if (phase_ == Phase::Cancelled) {
        return;
    }
    if (isAttached()) {
        attempt_.connection->abort();
    }
    // Must be read before the move, since state() returns this very field once the phase is
    // Cancelled.
    stateWhenCancelled_ = state();
    moveTo(Phase::Cancelled);
    // Replacing the handle ends the old token, so a resend already posted under it is dropped by
    // the reactor and cannot revive the request.
    handle_ = AsyncHandle();
}

// Parsed once per URL: every try of the request asks for it.
const std::string& NetHttpClientRequest::requestScheme() {
    if (!requestScheme_.empty()) {
        return requestScheme_;
    }
    requestScheme_ = schemeOfUrl();
    return requestScheme_;
}

// Maps the WebSocket schemes to the HTTP ones they run over, so the pool is asked for an https
// connection for "wss" and an http one for "ws".
std::string NetHttpClientRequest::schemeOfUrl() const {
    const Uri url(url_);
    const StringSection scheme = url.scheme();
    if (scheme == "ws") {
        return kSchemeHttp;
    }
    if (scheme == "wss") {
        return kSchemeHttps;
    }
    return scheme.str();
}

void NetHttpClientRequest::start(BodyFraming framing) {
    framing_ = framing;
    startSend();
}

// Runs once for each URL, at the start and after a followed redirect. Retries and challenge
// answers skip it, because their head already holds these fields and would get them twice.
void NetHttpClientRequest::startSend() {
    if (!userAgent_.empty()) {
        head_.addField(sectionOf(httpheader::UserAgent), sectionOf(userAgent_));
    }
    // Must be noted before the authenticator adds its own field. Otherwise that field would pass
    // for the caller's, and onResponse() would no longer answer a 401.
    hasCallerAuthorization_ = head_.find(httpheader::Authorization) != head_.end();
    std::string value;
    if (!hasCallerAuthorization_ && authenticator_ &&
        authenticator_->authorize(head_.method(), url_, value)) {
        logf(kLog, log::Debug, "Adding auth header %s", httpheader::Authorization);
        head_.addField(sectionOf(httpheader::Authorization), sectionOf(value));
    }
    if (cookieStore_) {
        logf(kLog, log::Debug, "Adding cookies");
        cookieStore_->addCookies(url_, head_, secure_);
    }
    waitForConnection();
}

// Every try starts here: with no connection, asking the pool for one.
void NetHttpClientRequest::waitForConnection() {
    // Releases the previous try's connection, so callers that may be running inside it must keep
    // it alive themselves.
    attempt_ = Attempt{};
    moveTo(Phase::WaitingForConnection);
    logf(kLog, log::Debug, "Requesting a connection to %s", connectAuthority_);
    pool_->requestConnection(handle_, sectionOf(requestScheme()), sectionOf(connectAuthority_),
                             makeDelegate<&NetHttpClientRequest::onConnection>(this));
}

void NetHttpClientRequest::onConnection(const std::shared_ptr<HttpClientConnection>& connection) {
    const auto state = connection->state();
    if (state != HttpClientConnection::Connected && state != HttpClientConnection::NotConnected) {
        logf(kLog, log::Notice, "Got connection in unexpected state %u for %s, %s",
             static_cast<unsigned>(state), connectAuthority_, head_.targetPath().view());
        onError(neterror::ConnectFailed);
        return;
    }
    logf(kLog, log::Debug,
         state == HttpClientConnection::Connected ? "Got an already connected connection for %s, %s"
                                                  : "Got a not yet connected connection for %s, %s",
         connectAuthority_, head_.targetPath().view());
    attempt_.connection = connection;
    moveTo(Phase::Connecting);
    // Repeated for each new connection, since the flag may have been set before this one was
    // handed over.
    if (closeConnection_) {
        connection->setCloseConnection(true);
    }
    // A connection that is already open skips connect() and goes on at once as if it had just
    // succeeded.
    if (state == HttpClientConnection::Connected) {
        onConnectResult(true);
        return;
    }
    // connect() can fail by throwing as well as through its callback. Both ways end in
    // ConnectFailed, which mayRetry() does not accept, so the request fails without another try.
    try {
        connection->connect(makeDelegate<&NetHttpClientRequest::onConnectResult>(this));
    } catch (const std::exception& error) {
        logf(kLog, log::Notice, "Cannot connect to %s: %s", connectAuthority_, error.what());
        connection->abort();
        attempt_ = Attempt{};
        onError(neterror::ConnectFailed);
    }
}

void NetHttpClientRequest::onConnectResult(bool ok) {
    if (phase_ == Phase::Cancelled) {
        return;
    }
    logf(kLog, log::Debug, "Connection to %s %s", connectAuthority_, ok ? "succeeded" : "failed");
    if (!ok || !attempt_.connection) {
        attempt_ = Attempt{};
        onError(neterror::ConnectFailed);
        return;
    }
    // This copy keeps the connection usable for the rest of the method, even if attempt_ is
    // replaced during startRequest().
    const std::shared_ptr<HttpClientConnection> connection = attempt_.connection;
    std::string value;
    const auto proxyAuthenticator = connection->proxyAuthenticator();
    // Adds proxy credentials up front where the authenticator already has them. The search of the
    // head prevents a second field on later tries, which reuse the same head, and after a 407
    // answer has put one there.
    if (proxyAuthenticator && !allowance_.proxyChallengeAnswered &&
        head_.find(httpheader::ProxyAuthorization) == head_.end() &&
        proxyAuthenticator->authorize(head_.method(), connection->proxyUrl(), value)) {
        logf(kLog, log::Debug, "Adding proxy auth header %s", httpheader::ProxyAuthorization);
        head_.addField(sectionOf(httpheader::ProxyAuthorization), sectionOf(value));
    }
    moveTo(Phase::Sending);
    connectPipeline<BufferChainPtr>(bodySource_, connection->bodySink(), reactor_);
    if (rawStream_) {
        connection->setIdleTimeout(Duration());
    }
    const bool chunked = framing_ == BodyFraming::Chunked;
    try {
        connection->startRequest(shared_from_this(), body_.empty() ? nullptr : body_.data(),
                                 body_.size(), chunked, responseTimeout_, bodyTimeout_);
    } catch (const BadFormatError& error) {
        logf(kLog, log::Notice, "Cannot send request to %s: %s", connectAuthority_, error.what());
        connection->abort();
        attempt_ = Attempt{};
        onError(neterror::BadFormat);
        return;
    }
    // A chunked request stays in Sending until pumpBody() sees the end of its body. The phase test
    // keeps a change made during startRequest(), such as a failure, from being overwritten with
    // Sent.
    if (!chunked && phase_ == Phase::Sending) {
        moveTo(Phase::Sent);
    }
}

// Moves at most one chain per call from the caller's sink to the connection's side, and passes on
// the end of the body.
void NetHttpClientRequest::pumpBody() {
    // The end counts only once the last queued chain has moved on, or the body would be cut short.
    // The finished() test lets finish() run once, however often the callbacks come back here.
    if (bodySink_->sourceFinished() && !bodySink_->hasInput()) {
        if (!bodySource_->finished()) {
            if (phase_ == Phase::Sending) {
                moveTo(Phase::Sent);
            }
            bodySource_->finish();
        }
        return;
    }
    if (bodySink_->hasInput() && bodySource_->canSend()) {
        // The element has to be read before discard() drops it from the sink. While bodySource_
        // cannot send, it stays queued there until a ready callback runs the pump again.
        const BufferChainPtr chain = bodySink_->element();
        bodySink_->discard();
        bodySource_->trySend(chain);
    }
}

bool NetHttpClientRequest::onResponse(const std::shared_ptr<NetHttpClientResponse>& response) {
    if (phase_ == Phase::Cancelled) {
        return false;
    }
    const MessageHeaders& head = response->headers();
    // Comes before any decision, so cookies set by a challenge or redirect are kept too. They are
    // filed under the URL that was asked, which followRedirect() is about to replace, and its new
    // request can already send them.
    if (cookieStore_) {
        cookieStore_->storeCookies(url_, head);
    }
    const auto status = static_cast<uint32_t>(head.status());
    // answerChallenge() clears attempt_, yet the connection is still needed afterwards to mark it
    // for closing.
    const std::shared_ptr<HttpClientConnection> connection = attempt_.connection;
    // A streamed body has gone and cannot be sent again: such answers go to the caller.
    if (framing_ == BodyFraming::Whole && connection) {
        if (status == kProxyAuthenticationRequired && !allowance_.proxyChallengeAnswered &&
            answerChallenge(head, connection->proxyAuthenticator(), connection->proxyUrl(), true)) {
            connection->setCloseConnection(true);
            return false;
        }
        // A 401 goes to the caller when the caller chose the Authorization field, or when one
        // challenge has been answered already. The second condition stops rejected credentials
        // from being sent over and over.
        if (status == httpstatus::Unauthorized.code && !allowance_.authChallengeAnswered &&
            !hasCallerAuthorization_ && answerChallenge(head, authenticator_, url_, false)) {
            connection->setCloseConnection(true);
            return false;
        }
    }
    if (followRedirects_ && isFollowedRedirect(status) && followRedirect(head)) {
        return false;
    }
    // Set before the handler runs, so that state() is right inside it and a connection lost later
    // cannot cause a retry of an answered request.
    moveTo(Phase::Answered);
    if (responseHandler_) {
        keepAliveUntilNextTurn(*reactor_, shared_from_this());
        responseHandler_(response);
    }
    return true;
}

// Returns true once a new try is scheduled, and the response must then be dropped. On false
// neither head nor attempt has changed, and the response goes on to the caller.
bool NetHttpClientRequest::answerChallenge(
    const MessageHeaders& response, const std::shared_ptr<WebClientAuthenticator>& authenticator,
    const std::string& url, bool proxy) {
    logf(kLog, log::Debug, "Start authentication challenge");
    if (!authenticator) {
        logf(kLog, log::Debug, "No authenticator, challenge failed");
        return false;
    }
    const char* challengeField =
        proxy ? httpheader::ProxyAuthenticate : httpheader::WwwAuthenticate;
    bool accepted = false;
    // A server may offer several schemes in separate fields; the first one the authenticator
    // accepts is used.
    for (const StringSection challenge : fieldValues(response, challengeField)) {
        if (authenticator->challenge(url, challenge)) {
            accepted = true;
            break;
        }
    }
    if (!accepted) {
        logf(kLog, log::Debug, "No authentication challenge succeeded");
        return false;
    }
    std::string value;
    if (!authenticator->authorize(head_.method(), url, value)) {
        logf(kLog, log::Debug, "Could not get authorization string");
        return false;
    }
    replaceAuthorization(proxy, value);
    // The connection drops this response once we return; the new try starts
    // after that, on a fresh connection.
    attempt_ = Attempt{};
    moveTo(Phase::WaitingForConnection);
    // Capturing plain this is sound because handle_ belongs to the request: cancelling or
    // destroying it ends the token, and the reactor drops the task.
    reactor_->post(handle_, [this, proxy] { resendAfterChallenge(proxy); });
    return true;
}

// Rebuilds the head without the old credentials field, whatever its letter case, and appends the
// new one. The rejected value would otherwise be sent beside its replacement.
void NetHttpClientRequest::replaceAuthorization(bool proxy, const std::string& value) {
    const char* name = proxy ? httpheader::ProxyAuthorization : httpheader::Authorization;
    MessageHeaders replaced(head_.method(), head_.target(), head_.version());
    for (const auto& field : head_) {
        if (!equalsIgnoreCase(field.name(), name)) {
            replaced.addField(field.name(), field.value());
        }
    }
    replaced.addField(sectionOf(name), sectionOf(value));
    head_.swap(replaced);
}

void NetHttpClientRequest::resendAfterChallenge(bool proxy) {
    logf(kLog, log::Debug, "Authentication challenge answer sent");
    waitForConnection();
    if (proxy) {
        allowance_.proxyChallengeAnswered = true;
    } else {
        allowance_.authChallengeAnswered = true;
    }
}

bool NetHttpClientRequest::followRedirect(const MessageHeaders& response) {
    // The limit spans the whole request: after 10 followed redirects none is left, and the
    // eleventh goes to the caller as an ordinary response.
    if (head_.method() != "GET" || allowance_.redirectsLeft == 0) {
        return false;
    }
    --allowance_.redirectsLeft;
    const auto location = response.find(httpheader::Location);
    if (location == response.end() || location.value().empty()) {
        return false;
    }
    // Location may be relative, so it is resolved against the current URL before its scheme is
    // checked.
    const Uri target(resolveUrl(url_, location.value()));
    const StringSection scheme = target.scheme();
    if (scheme != "http" && scheme != "https") {
        logf(kLog, log::Notice, "Not following a redirect to scheme '%s'", scheme.view());
        return false;
    }
    logf(kLog, log::Debug, "Following redirect to %s", loggableUrl(target.text()));
    url_ = target.text();
    // The cached scheme belongs to the old URL. Left in place, a redirect from http to https would
    // still ask the pool for an http connection.
    requestScheme_.clear();
    connectAuthority_ = target.hostPort().str();
    secure_ = isSecureScheme(scheme);
    StringSection path = target.pathAndQuery();
    if (path.empty()) {
        path = sectionOf("/");
    }
    // Starts with Host alone: fields set by the caller, Authorization among them, do not travel to
    // the new target. startSend() then adds User-Agent, credentials and cookies for the new URL.
    MessageHeaders redirected(sectionOf("GET"), path, sectionOf(httpversion::Http11));
    redirected.addField(sectionOf(httpheader::Host), target.hostPort());
    head_.swap(redirected);
    startSend();
    return true;
}

bool NetHttpClientRequest::isIdempotentMethod() const {
    const StringSection method = head_.method();
    return method == "GET" || method == "PUT" || method == "HEAD" || method == "DELETE";
}

// Only a whole body can be sent again, and only before an answer was delivered.
bool NetHttpClientRequest::mayRetry(unsigned code) const {
    // With kMaxRetries at 4, a GET gets up to five tries, and the fifth loss is reported. A POST
    // is reported at its first loss, since the server may already have acted on it.
    return code == neterror::ConnectionLost && allowance_.retries < kMaxRetries &&
           isIdempotentMethod() && phase_ != Phase::Answered && framing_ == BodyFraming::Whole;
}

// Ignored once the request is cancelled or failed, so one failure is reported once. After an
// answer, an error still reaches the handler but is not retried.
void NetHttpClientRequest::onError(unsigned code) {
    if (phase_ == Phase::Cancelled || phase_ == Phase::Failed) {
        return;
    }
    if (mayRetry(code)) {
        logf(kLog, log::Notice, "Connection to %s lost, retrying request", connectAuthority_);
        ++allowance_.retries;
        if (attempt_.connection) {
            // The connection may be what is calling this method, and waitForConnection() drops our
            // reference to it. Without the extra one it could be destroyed while still running.
            keepAliveUntilNextTurn(*reactor_, attempt_.connection);
        }
        waitForConnection();
        return;
    }
    logf(kLog, log::Debug, "Request to %s failed in %s: %s", connectAuthority_, toString(phase_),
         neterror::toString(code));
    attempt_ = Attempt{};
    moveTo(Phase::Failed);
    if (!errorHandler_) {
        return;
    }
    // The handler may release the last reference to this request, yet bodySink_ is used after it
    // returns.
    keepAliveUntilNextTurn(*reactor_, shared_from_this());
    errorHandler_(code);
    bodySink_->setError(code);
}

}  // namespace quorvel
