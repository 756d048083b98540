/*
 * Runs one login request at a time and shares its result among the callers that wait for it.
 * login() queues the caller and starts a request unless one is running; a held token decides
 * whether that request checks the token or fetches a new one. The reply goes through onResponse(),
 * for a new token also through onBody(), and ends in complete(), which retires the exchange and
 * answers the queue. Callers share info_ by pointer: a successful login updates it in place, while
 * reset() and refused or unreadable replies put a new object there.
 */
#include "cloud/service/http_cloud_service_login_session.h"

#include <optional>
#include <stdexcept>

#include "cloud/service/cloud_error.h"
#include "cloud/service/header_pairs.h"
#include "cloud/service/service_token_reply.h"
#include "foundation/log/logger.h"
#include "foundation/reactor/reactor.h"
#include "http/client/http_client.h"
#include "http/client/keep_alive.h"
#include "http/client/net_error.h"
#include "http/client/web_client_request.h"
#include "http/client/web_client_response.h"
#include "http/message/loggable_head.h"
#include "http/message/message_headers.h"
#include "http/message/section_of.h"

namespace quorvel {
namespace {

const Logger logger("cloudservicelogin");

constexpr const char* kSessionIdField = "X-Session-ID";
constexpr uint32_t kStatusOk = 200;
constexpr uint32_t kStatusUnauthorized = 401;

}  // namespace

HttpCloudServiceLoginSession::HttpCloudServiceLoginSession(std::shared_ptr<Reactor> reactor,
                                                           std::shared_ptr<HttpClient> httpClient,
                                                           Uri loginUrl)
    : reactor_(std::move(reactor)),
      httpClient_(std::move(httpClient)),
      loginUrl_(std::move(loginUrl)),
      info_(std::make_shared<ServiceLoginInfo>()) {}

HttpCloudServiceLoginSession::~HttpCloudServiceLoginSession() = default;

// Holds no token and no session id, only the host's own headers. It is a new object, so whoever
// still holds the previous info keeps its contents unchanged.
std::shared_ptr<ServiceLoginInfo> HttpCloudServiceLoginSession::freshInfo() const {
    auto info = std::make_shared<ServiceLoginInfo>();
    info->headers = sessionHeaders_;
    return info;
}

// Returns whether anything changed. A held token and a running login stay as they are; the new
// credentials are first used when the next login request is built.
bool HttpCloudServiceLoginSession::setCredentials(const Credentials& credentials) {
    if (credentials.userName == credentials_.userName &&
        credentials.password == credentials_.password) {
        return false;
    }
    credentials_ = credentials;
    return true;
}

void HttpCloudServiceLoginSession::addSessionHeader(const std::string& name,
                                                    const std::string& value) {
    // What a host adds for its session may be a credential of its own: it never
    // reaches a log.
    maskFieldInLogs(name);
    // Stored twice: sessionHeaders_ seeds the infos made later by freshInfo(), while info_ makes
    // the header count at once.
    setHeaderPair(sessionHeaders_, name, value);
    setHeaderPair(info_->headers, name, value);
}

bool HttpCloudServiceLoginSession::isLoggedIn() const {
    // Both parts are needed. After setLoginInfo("abc", "") this is false, so the next login()
    // checks the token and can learn the session id.
    return !info_->token.empty() && hasNonEmptyPair(info_->headers, kSessionIdField);
}

void HttpCloudServiceLoginSession::setLoginInfo(const std::string& token,
                                                const std::string& sessionId) {
    info_->token = token;
    // One "X-Session-ID" field only: a service reads the first, so an empty one
    // left in front of the id a later reply brings would refuse every request.
    setHeaderPair(info_->headers, kSessionIdField, sessionId);
}

void HttpCloudServiceLoginSession::login(const AsyncHandle& owner, Completion completion) {
    // Queued before the branches below, because complete() answers only those it finds in
    // pending_.
    pending_.push_back(PendingLogin{owner.getStub(), std::move(completion)});
    if (isLoggedIn()) {
        logf(logger, log::Debug, "Already logged in");
        // Posted so that the completion does not run inside login(). The first such turn answers
        // the whole queue, and later ones find it empty.
        reactor_->post(handle_, [this, stub = owner.getStub()] {
            // A login started meanwhile answers everybody itself.
            if (stub.canCall() && !running_) {
                complete(clouderror::NoError, info_);
            }
        });
        return;
    }
    // A running login will answer this caller too, so three calls in a row cause one request.
    if (!running_) {
        logf(logger, log::Info, "Logging in to %s", loggableUrl(loginUrl_.text()));
        startLogin();
    }
}

void HttpCloudServiceLoginSession::reset() {
    // Replaced before anybody is told, so a completion that calls login() again starts a new login
    // and does not find the old one.
    info_ = freshInfo();
    if (running_) {
        logf(logger, log::Debug, "Login session reset.");
        // The waiting callers hear of the failure with an info they can still read.
        complete(clouderror::Canceled, info_);
        return;
    }
    // Callers answered by a posted "already logged in" are dropped without a call.
    pending_.clear();
}

// A login URL with the path "/base" or "/base/" gives "/base/api/login/token", and one without a
// path gives "/api/login/token".
std::string HttpCloudServiceLoginSession::requestPath(bool tokenCheck) const {
    std::string path = loginUrl_.path().str();
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path += tokenCheck ? "api/version" : "api/login/token";
    return path;
}

void HttpCloudServiceLoginSession::startLogin() {
    auto exchange = std::make_unique<Exchange>();
    // A held token is checked before a new one is asked for. If the check is refused, onResponse()
    // drops the token, and the next login fetches one.
    exchange->tokenCheck = !info_->token.empty();
    const std::string path = requestPath(exchange->tokenCheck);
    try {
        // The login's credentials are the ones set for it; user information in the
        // URL would only reach the host name and the logs.
        exchange->request = httpClient_->createRequest(sectionOf("GET"), loginUrl_.scheme(),
                                                       loginUrl_.hostPort(), sectionOf(path));
        MessageHeaders& head = exchange->request->headers();
        // Credentials take precedence over a held token, even for a token check. With neither of
        // them the request goes out without an Authorization field.
        if (!credentials_.userName.empty()) {
            head.addField(sectionOf("Authorization"),
                          sectionOf(makeBasicAuthorization(credentials_)));
        } else if (exchange->tokenCheck) {
            head.addField(sectionOf("Authorization"), sectionOf("X-Bearer " + info_->token));
            head.addField(sectionOf("Accept"), sectionOf("text/plain"));
        }
        addHeaderPairs(head, info_->headers);
    } catch (const std::invalid_argument&) {
        // A value with a line break cannot go into a head; say so without it.
        logf(logger, log::Notice, "Login request error: %s", "a header field is malformed");
        // Posted because this still runs inside login(), whose caller expects its answer on a
        // later turn. running_ was never set for this exchange; if it is set by then, a newer
        // login answers the queue.
        reactor_->post(handle_, [this] {
            if (!running_) {
                complete(clouderror::RequestFailed, info_);
            }
        });
        return;
    }
    exchange->request->setFollowRedirects(true);
    exchange->request->setResponseTimeout(kResponseTimeout);
    exchange->request->setBodyTimeout(kBodyTimeout);
    exchange->request->setResponseHandler(
        makeDelegate<&HttpCloudServiceLoginSession::onResponse>(this));
    exchange->request->setErrorHandler(makeDelegate<&HttpCloudServiceLoginSession::onError>(this));
    // Set before sending, since onResponse() and onBody() work on running_.
    running_ = std::move(exchange);
    running_->request->send(nullptr, 0);
}

void HttpCloudServiceLoginSession::onResponse(const std::shared_ptr<WebClientResponse>& response) {
    running_->response = response;
    const MessageHeaders& head = response->headers();
    if (static_cast<uint32_t>(head.status()) != kStatusOk) {
        logf(logger, log::Notice, "Non-200 status from cloud login request: %u %s", head.status(),
             head.reason().view());
        // A refusal of any kind drops the held token: a 401 is reported as AuthFailed, a 500 as
        // BadResponse.
        info_ = freshInfo();
        complete(static_cast<uint32_t>(head.status()) == kStatusUnauthorized
                     ? clouderror::AuthFailed
                     : clouderror::BadResponse,
                 info_);
        return;
    }
    // For a token check the 200 alone confirms the token. The session id comes in the head, so the
    // body is not read.
    if (running_->tokenCheck) {
        onLoggedIn(response);
        return;
    }
    running_->body = std::make_unique<BoundedBodyReader>(
        reactor_, kMaxReplySize, makeDelegate<&HttpCloudServiceLoginSession::onBody>(this));
    running_->body->start(response, sectionOf("GET"));
}

void HttpCloudServiceLoginSession::onBody(BoundedBodyReader::Outcome outcome, unsigned code) {
    // A failure while reading is a transport error and keeps info_, unlike a reply that arrived
    // but cannot be used.
    if (outcome == BoundedBodyReader::Outcome::Failed) {
        onError(code);
        return;
    }
    // An outcome other than Complete, such as a reply longer than kMaxReplySize, counts as having
    // no token.
    const std::optional<std::string> token = outcome == BoundedBodyReader::Outcome::Complete
                                                 ? readServiceToken(running_->body->text())
                                                 : std::nullopt;
    if (!token) {
        logf(logger, log::Notice, "Failed to parse cloud login response");
        info_ = freshInfo();
        complete(clouderror::BadResponse, info_);
        return;
    }
    logf(logger, log::Debug, "Successfully got a token");
    info_->token = *token;
    onLoggedIn(running_->response);
}

// A 200 without the session field still completes with NoError and leaves the held pairs as they
// were.
void HttpCloudServiceLoginSession::onLoggedIn(const std::shared_ptr<WebClientResponse>& response) {
    const MessageHeaders& head = response->headers();
    const auto sessionId = head.find(kSessionIdField);
    if (sessionId != head.end()) {
        setHeaderPair(info_->headers, kSessionIdField, sessionId.value().str());
    }
    complete(clouderror::NoError, info_);
}

// info_ is kept: a failed request says nothing about a held token, which the next login can check
// again.
void HttpCloudServiceLoginSession::onError(unsigned code) {
    logf(logger, log::Notice, "Login request error: %s", neterror::toString(code));
    complete(clouderror::RequestFailed, info_);
}

// Takes `info` by value, so every caller gets the same object even if one of the completions calls
// reset() and replaces info_.
void HttpCloudServiceLoginSession::complete(unsigned code, std::shared_ptr<ServiceLoginInfo> info) {
    logf(logger, log::Debug, "Login completed. loginInfo: %p",
         static_cast<const void*>(info.get()));
    if (running_) {
        // Called from inside the request or its body reader: they go on a later turn.
        keepAliveUntilNextTurn(*reactor_, std::shared_ptr<Exchange>(std::move(running_)));
    }
    // The queue is taken out first: a completion may call login(), which would otherwise grow the
    // vector being walked. running_ is empty by now, so such a call can start a new login.
    auto pending = std::exchange(pending_, {});
    for (const auto& waiting : pending) {
        // Asked right before each call, because an earlier completion may have ended this owner.
        if (waiting.owner.canCall()) {
            waiting.completion(code, info);
        }
    }
}

}  // namespace quorvel
