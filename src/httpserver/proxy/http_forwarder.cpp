/*
 * Passes server requests on to a target through the HTTP client and joins the two bodies so that
 * data streams both ways. forward() makes a pool-allocated record for a request and startTarget()
 * sends it; from then on the delegates bound to the record drive it. onTargetResponse() builds the
 * client's answer, and the end and error delegates close the exchange. They meet in finish(),
 * which acts once per record and posts its destruction to the reactor, because the delegate that
 * called it is still running inside that record.
 */
#include "httpserver/proxy/http_forwarder.h"

#include <exception>
#include <new>

#include "foundation/base/delegate.h"
#include "foundation/log/logger.h"
#include "foundation/reactor/reactor.h"
#include "http/client/http_client.h"
#include "http/client/net_error.h"
#include "http/client/web_client_request.h"
#include "http/client/web_client_response.h"
#include "http/message/http_constants.h"
#include "http/message/lexical.h"
#include "http/message/message_headers.h"
#include "http/message/section_of.h"
#include "http/message/web_response.h"
#include "httpserver/proxy/relay_failure_handler.h"
#include "httpserver/server/http_server_connection.h"

namespace quorvel {

namespace {

const Logger kLog("httpfwd");

constexpr const char* kForwardedPrefix = "x-forwarded";

// Fields that describe one hop (RFC 9110, section 7.6.1); each side of the relay
// frames its own connection, so they are never passed on.
bool isHopByHop(StringSection name) {
    for (const char* hop : {httpheader::Connection, "Keep-Alive", httpheader::TransferEncoding,
                            "TE", "Trailer", httpheader::Upgrade, httpheader::ProxyConnection}) {
        if (equalsIgnoreCase(name, hop)) {
            return true;
        }
    }
    return false;
}

// The HTTP client answers the target's challenges with the proxy's credentials;
// neither the web view's own credentials nor the challenges cross the relay.
bool isCredentialRequestField(StringSection name) {
    return equalsIgnoreCase(name, httpheader::Authorization) ||
           equalsIgnoreCase(name, httpheader::ProxyAuthorization);
}

bool isChallengeResponseField(StringSection name) {
    return equalsIgnoreCase(name, httpheader::WwwAuthenticate) ||
           equalsIgnoreCase(name, httpheader::ProxyAuthenticate) ||
           equalsIgnoreCase(name, "Authentication-Info") ||
           equalsIgnoreCase(name, "Proxy-Authentication-Info");
}

// The length test comes first, so a name shorter than the prefix is never cut. For
// "X-Forwarded-Host" the first 11 characters are compared with "x-forwarded".
bool startsWithIgnoreCase(StringSection text, const char* prefix) {
    const StringSection head(prefix, prefix + std::char_traits<char>::length(prefix));
    return text.size() >= head.size() && equalsIgnoreCase(text.substr(0, head.size()), head);
}

bool isAnonymousDrop(StringSection name) {
    return startsWithIgnoreCase(name, kForwardedPrefix) || equalsIgnoreCase(name, "x-username") ||
           equalsIgnoreCase(name, "referer") || equalsIgnoreCase(name, "cookie");
}

// The request target for log lines: query values may carry tokens.
std::string loggableTarget(const MessageHeaders& head) {
    std::string text = head.targetPath().str();
    if (!head.targetQuery().empty()) {
        text += "?<hidden>";
    }
    return text;
}

// The Location value with the target authority replaced by the public one, or
// empty when it does not name the target.
std::string rewriteLocation(StringSection value, const std::string& targetAuthority,
                            const std::string& publicAuthority, const std::string& pathPrefix) {
    const uint64_t scheme = value.find("://");
    if (scheme == StringSection::npos) {
        return std::string();
    }
    const uint64_t path = value.find('/', scheme + 3);
    if (path == StringSection::npos ||
        value.substr(scheme + 3, path - scheme - 3).view() != targetAuthority) {
        return std::string();
    }
    return value.substr(0, scheme + 3).str() + publicAuthority + pathPrefix +
           value.substr(path).str();
}

}  // namespace

// One relayed request, from its arrival to its clean-up on a later reactor turn.
class HttpForwarder::PendingRequest : public boost::intrusive::list_base_hook<> {
public:
    // The request is moved into clientRequest, so target has to be computed from the member, not
    // the parameter. This relies on clientRequest being declared before target.
    PendingRequest(HttpForwarder& owner, std::shared_ptr<WebRequest> request)
        : forwarder(owner),
          clientRequest(std::move(request)),
          target(loggableTarget(clientRequest->headers())) {}

    // The delegates point at this record, while the request and response objects are shared and
    // may outlive it, so each handler is cleared here. They are cleared before cancel(), so that
    // nothing it reports can reach a half-destroyed record.
    ~PendingRequest() {
        clientRequest->setErrorHandler({});
        if (targetRequest) {
            targetRequest->setResponseHandler({});
            targetRequest->setErrorHandler({});
            targetRequest->cancel();
        }
        if (targetResponse) {
            targetResponse->setCompletionHandler({});
        }
    }
    PendingRequest(const PendingRequest&) = delete;
    PendingRequest& operator=(const PendingRequest&) = delete;

    void onTargetResponse(const std::shared_ptr<WebClientResponse>& response);
    void onTargetError(unsigned code);
    void onClientError(unsigned code);
    void onResponseEnd(unsigned code);
    void replyText(const HttpStatus& status, const std::string& text);

    HttpForwarder& forwarder;
    std::shared_ptr<WebRequest> clientRequest;
    std::shared_ptr<WebResponse> clientResponse;
    std::shared_ptr<WebClientRequest> targetRequest;
    std::shared_ptr<WebClientResponse> targetResponse;
    std::string targetAuthority;
    std::string targetScheme;
    std::string publicAuthority;
    std::string pathPrefix;
    std::string target;
    // Backs the reason of the client response.
    std::string reason;
    bool anonymous = false;
    // Set by the first finish() call; later calls return without posting a second cleanup.
    bool finished = false;
    std::shared_ptr<RelayFailureHandler> relayFailureHandler;
};

const Duration HttpForwarder::kDefaultBodyTimeout = HttpServerConnection::kIdleTimeout;

// The list and the pool are created here because PendingRequest is complete only in this file, and
// the pool needs its size.
HttpForwarder::HttpForwarder(std::shared_ptr<Reactor> reactor, std::shared_ptr<HttpClient> client)
    : reactor_(std::move(reactor)),
      client_(std::move(client)),
      pending_(std::make_unique<PendingList>()),
      pool_(std::make_unique<boost::pool<>>(sizeof(PendingRequest), kPoolBlock)) {}

// The pool would release its memory without running destructors, so the remaining records are
// destroyed one by one. Each is unlinked first, since the list hook must not be linked when it is
// destroyed.
HttpForwarder::~HttpForwarder() {
    while (!pending_->empty()) {
        PendingRequest& pending = pending_->front();
        pending_->pop_front();
        destroy(&pending);
    }
}

void HttpForwarder::setRelayFailureHandler(std::shared_ptr<RelayFailureHandler> handler) {
    relayFailureHandler_ = std::move(handler);
}

void HttpForwarder::forward(const std::shared_ptr<WebRequest>& request,
                            StringSection targetAuthority, StringSection targetScheme,
                            bool anonymous) {
    // An empty public authority turns off the Location rewriting in copyResponseFields().
    forward(request, targetAuthority, targetScheme, StringSection(), StringSection(), anonymous);
}

void HttpForwarder::forward(const std::shared_ptr<WebRequest>& request,
                            StringSection targetAuthority, StringSection targetScheme,
                            StringSection publicAuthority, StringSection pathPrefix,
                            bool anonymous) {
    PendingRequest* pending = create(request);
    // The record keeps its own reference, so a handler set later applies only to requests
    // forwarded after that.
    pending->relayFailureHandler = relayFailureHandler_;
    pending->anonymous = anonymous;
    // The sections are copied into strings because the record reads them after this call has
    // returned, for example when a response carries a Location field.
    pending->targetAuthority = targetAuthority.str();
    pending->publicAuthority = publicAuthority.str();
    pending->pathPrefix = pathPrefix.str();
    pending->targetScheme = targetScheme.str();
    try {
        startTarget(*pending);
    } catch (const std::exception& error) {
        logf(kLog, log::Warning, "Failed to start pending request: %s", error.what());
        // The record is not yet linked or counted, so it is destroyed directly; finish() would
        // post a cleanup that erases it from the list and lowers the count. The caller's reference
        // keeps the request usable for the 500 answer.
        destroy(pending);
        const auto response =
            request->createResponse(httpstatus::InternalServerError, StringSection());
        response->headers().addField(sectionOf(httpheader::ContentType), sectionOf("text/plain"));
        const std::string text = error.what();
        response->send(text.data(), text.size());
        return;
    }
    // Linking happens only after a successful start. A finish() called during the start still
    // works, because its cleanup is posted and finds the record linked by then.
    pending_->push_back(*pending);
    ++count_;
    logf(kLog, log::Debug, "Created new pending request, count=%u", count_);
}

void HttpForwarder::startTarget(PendingRequest& pending) {
    const MessageHeaders& head = pending.clientRequest->headers();
    if (kLog.isEnabled(log::Debug)) {
        logf(kLog, log::Debug, "%s %s %s", head.method().str(), pending.target,
             head.version().str());
    }
    // Without proxy behavior the target is given the client's own Host; with it, or when Host is
    // absent, the target authority is used. For Host "app:9" and target "device:80" that means
    // "app:9" when off and "device:80" when on.
    StringSection authority = sectionOf(pending.targetAuthority);
    const auto host = head.find(httpheader::Host);
    if (!proxyBehavior_ && host != head.end()) {
        authority = host.value();
    }
    pending.targetRequest =
        client_->createRequestVia(head.method(), sectionOf(pending.targetScheme), authority,
                                  sectionOf(pending.targetAuthority), head.target());
    WebClientRequest& target = *pending.targetRequest;
    target.setBodyTimeout(bodyTimeout_);
    try {
        copyRequestFields(pending, head, target.headers());
        // All handlers are in place before anything is sent, so an early response or error finds
        // its record.
        target.setResponseHandler(makeDelegate<&PendingRequest::onTargetResponse>(&pending));
        target.setErrorHandler(makeDelegate<&PendingRequest::onTargetError>(&pending));
        pending.clientRequest->setErrorHandler(
            makeDelegate<&PendingRequest::onClientError>(&pending));
        // Input that is already complete is treated as having no body. Otherwise the body source
        // is joined to the target's sink before streaming starts.
        if (pending.clientRequest->isInputComplete()) {
            logf(kLog, log::Debug, "%s: Sending empty request", pending.target);
            target.send(nullptr, 0);
        } else {
            logf(kLog, log::Debug, "%s: Starting request data", pending.target);
            connectPipeline(pending.clientRequest->bodySource(),
                            std::weak_ptr<DataSinkImpl<BufferChainPtr>>(target.bodySink()),
                            reactor_);
            target.startStreaming();
        }
    } catch (const std::exception&) {
        // Undoes the wiring before rethrowing: the client request lives on to carry the 500 answer
        // from forward() and must not call into a destroyed record. With targetRequest reset, the
        // record's destructor has nothing left to cancel.
        pending.clientRequest->setErrorHandler({});
        target.setResponseHandler({});
        target.setErrorHandler({});
        target.cancel();
        pending.targetRequest.reset();
        throw;
    }
}

void HttpForwarder::copyRequestFields(const PendingRequest& pending, const MessageHeaders& from,
                                      MessageHeaders& to) {
    std::string forwardedFor;
    bool hasForwardedFor = false;
    bool hasForwardedProto = false;
    // A separate first pass is needed because Host may stand before X-Forwarded-For, and whether
    // Host is passed on depends on the latter being present.
    for (const auto& field : from) {
        if (equalsIgnoreCase(field.name(), httpheader::XForwardedFor)) {
            hasForwardedFor = true;
        } else if (equalsIgnoreCase(field.name(), httpheader::XForwardedProto)) {
            hasForwardedProto = true;
        }
    }
    for (const auto& field : from) {
        const StringSection name = field.name();
        if (equalsIgnoreCase(name, httpheader::Host)) {
            // Host is never copied under its own name, since the authority was already given to
            // createRequestVia(). It becomes X-Forwarded-Host only for the first proxy in the
            // chain, judged by the absence of X-Forwarded-For.
            if (proxyBehavior_ && !pending.anonymous && !hasForwardedFor) {
                to.addField(sectionOf(httpheader::XForwardedHost), field.value());
            }
        } else if (equalsIgnoreCase(name, httpheader::XForwardedFor)) {
            // Repeated fields are folded into one list in their order: "a" and "b" become "a, b",
            // and a peer "c" then makes the single field "a, b, c".
            if (!forwardedFor.empty()) {
                forwardedFor += ", ";
            }
            forwardedFor += field.value().str();
        } else if (isHopByHop(name) || isCredentialRequestField(name) ||
                   (pending.anonymous && isAnonymousDrop(name))) {
            continue;
        } else {
            to.addField(name, field.value());
        }
    }
    // The X-Forwarded-For values collected above are discarded here too, as that branch runs
    // before the anonymous filter. Nothing about the peer is added.
    if (pending.anonymous) {
        return;
    }
    const WebPeer& peer = pending.clientRequest->peer();
    if (peer.address.isValid()) {
        const std::string& address = peerText_.textOf(peer.address);
        to.addField(sectionOf(httpheader::XForwardedFor),
                    sectionOf(forwardedFor.empty() ? address : forwardedFor + ", " + address));
    }
    // A protocol named by an earlier hop was copied by the loop and stands; neither field is then
    // added for this hop.
    if (!hasForwardedProto && !peer.scheme.empty()) {
        to.addField(sectionOf(httpheader::XForwardedProto), sectionOf(peer.scheme));
        to.addField(sectionOf(httpheader::XQvClientProto), sectionOf(peer.scheme));
    }
}

void HttpForwarder::copyResponseFields(const PendingRequest& pending, const MessageHeaders& from,
                                       MessageHeaders& to) const {
    for (const auto& field : from) {
        const StringSection name = field.name();
        if (isHopByHop(name) || isChallengeResponseField(name)) {
            continue;
        }
        if (equalsIgnoreCase(name, httpheader::SetCookie) && eatCookies_) {
            continue;
        }
        if (name == httpheader::Location && !pending.publicAuthority.empty()) {
            const std::string rewritten =
                rewriteLocation(field.value(), pending.targetAuthority, pending.publicAuthority,
                                pending.pathPrefix);
            // An empty result means the value does not point at the target, so it falls through
            // and is copied unchanged.
            if (!rewritten.empty()) {
                to.addField(name, sectionOf(rewritten));
                continue;
            }
        }
        to.addField(name, field.value());
    }
}

void HttpForwarder::PendingRequest::onTargetResponse(
    const std::shared_ptr<WebClientResponse>& response) {
    // Stored first because the destructor clears its handler and finish() reads it to tell a
    // relayed answer from one made here.
    targetResponse = response;
    const MessageHeaders& head = response->headers();
    if (kLog.isEnabled(log::Debug)) {
        logf(kLog, log::Debug, "%s: Response: %s %u %s", target, head.version().str(),
             head.status(), head.reason().str());
    }
    if (!clientRequest->isConnectionAlive()) {
        logf(kLog, log::Debug, "%s: Client request no longer active, cancelling", target);
        forwarder.finish(*this, false);
        return;
    }
    // HttpStatus takes a bare character pointer, so the text is kept in the record rather than in
    // a temporary.
    reason = head.reason().str();
    clientResponse = clientRequest->createResponse(
        HttpStatus{static_cast<uint32_t>(head.status()), reason.c_str()}, StringSection());
    forwarder.copyResponseFields(*this, head, clientResponse->headers());
    // A response that is already finished has no body to wait for, so the answer is sent empty and
    // the record ends without a pipeline.
    if (response->isFinished()) {
        logf(kLog, log::Debug, "%s: Sending empty response", target);
        clientResponse->send(nullptr, 0);
        forwarder.finish(*this, true);
        return;
    }
    // The completion handler is set before the bodies are joined, so an end reported at once is
    // not lost. The client's response starts only after the pipeline is connected.
    response->setCompletionHandler(makeDelegate<&PendingRequest::onResponseEnd>(this));
    const auto sink = clientResponse->bodySink().lock();
    if (!sink) {
        logf(kLog, log::Debug, "%s: No sink for content, cancelling request", target);
        forwarder.finish(*this, false);
        return;
    }
    logf(kLog, log::Debug, "%s: Starting response data", target);
    connectPipeline(response->bodySource(), std::weak_ptr<DataSinkImpl<BufferChainPtr>>(sink),
                    forwarder.reactor_);
    clientResponse->start();
}

void HttpForwarder::PendingRequest::onResponseEnd(unsigned code) {
    if (kLog.isEnabled(log::Debug)) {
        logf(kLog, log::Debug, "Response end with code %s: %s", neterror::toString(code), target);
    }
    // Only code 0 counts as success. Any other code makes finish() abort the client's response, so
    // a truncated body does not look complete.
    forwarder.finish(*this, code == 0);
}

void HttpForwarder::PendingRequest::onTargetError(unsigned code) {
    logf(kLog, log::Debug, "Target request error %u: %s", code, target);
    // The handler is given the client request to deal with, so finish() is told of success and
    // neither cancels nor aborts anything.
    if (relayFailureHandler) {
        relayFailureHandler->onRelayFailure(clientRequest);
        forwarder.finish(*this, true);
        return;
    }
    if (clientResponse) {
        // The answer has begun; the web view must see it cut short.
        forwarder.finish(*this, false);
        return;
    }
    // replyText() sets clientResponse, but with no answer from the target targetResponse is still
    // null, so finish() cancels the target request without aborting the 502 just sent.
    replyText(httpstatus::BadGateway, forwarder.relayErrorText_);
    forwarder.finish(*this, false);
}

void HttpForwarder::PendingRequest::onClientError(unsigned code) {
    logf(kLog, log::Debug, "Request error %s: %s", code, target);
    forwarder.finish(*this, false);
}

void HttpForwarder::PendingRequest::replyText(const HttpStatus& status, const std::string& text) {
    if (!clientRequest->isConnectionAlive()) {
        return;
    }
    clientResponse = clientRequest->createResponse(status, StringSection());
    clientResponse->headers().addField(sectionOf(httpheader::ContentType), sectionOf("text/plain"));
    clientResponse->send(text.data(), text.size());
}

// Several events can report the end of one exchange, so only the first has an effect; a second
// cleanup would free the record twice.
void HttpForwarder::finish(PendingRequest& pending, bool success) {
    if (pending.finished) {
        logf(kLog, log::Debug, "Pending request already finished: %s", pending.target);
        return;
    }
    logf(kLog, log::Debug, "Finishing pending request %s", pending.target);
    pending.finished = true;
    if (!success) {
        if (pending.targetRequest) {
            pending.targetRequest->cancel();
        }
        // A response that has begun cannot be completed any more.
        if (pending.clientResponse && pending.targetResponse) {
            pending.clientResponse->abort();
        }
    }
    // The caller is usually a member function of this record, so destroying it here would pull the
    // object from under running code. The post defers that to a later turn.
    PendingRequest* raw = &pending;
    reactor_->post(liveness_, [this, raw] { cleanupPendingRequest(raw); });
}

void HttpForwarder::cleanupPendingRequest(PendingRequest* pending) {
    --count_;
    logf(kLog, log::Debug, "Cleaning up pending request %s, count=%u", pending->target, count_);
    pending_->erase(pending_->iterator_to(*pending));
    destroy(pending);
}

HttpForwarder::PendingRequest* HttpForwarder::create(const std::shared_ptr<WebRequest>& request) {
    // The pool returns null when memory runs out, which becomes an exception here. If the
    // constructor throws, the block goes back to the pool, as no record exists for destroy().
    void* memory = pool_->malloc();
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    try {
        return new (memory) PendingRequest(*this, request);
    } catch (...) {
        pool_->free(memory);
        throw;
    }
}

// Counterpart of create(): placement new needs an explicit destructor call before the block is
// returned. A linked record must be taken off the list first.
void HttpForwarder::destroy(PendingRequest* pending) {
    pending->~PendingRequest();
    pool_->free(pending);
}

}  // namespace quorvel
