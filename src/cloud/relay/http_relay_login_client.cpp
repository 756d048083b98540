/*
 * Runs a login of two requests as a state machine over phase_. The reply to the first is read and
 * parsed into relay login info, whose cookies are stored and whose single-sign-on value goes into
 * the second request, sent to the relay host. The reply and body callbacks check the phase through
 * expect, and errors of both requests meet in onError. Once a request has been made, each end goes
 * through complete, which gives up the Attempt and then calls the handler.
 */
#include "cloud/relay/http_relay_login_client.h"

#include <stdexcept>

#include "cloud/service/cloud_error.h"
#include "cloud/service/cloud_service_client.h"
#include "cloud/service/cloud_service_request.h"
#include "cloud/service/header_pairs.h"
#include "foundation/log/logger.h"
#include "foundation/reactor/reactor.h"
#include "http/client/http_client.h"
#include "http/client/keep_alive.h"
#include "http/client/net_error.h"
#include "http/client/web_client_request.h"
#include "http/client/web_client_response.h"
#include "http/message/message_headers.h"
#include "http/message/percent_encoding.h"
#include "http/message/section_of.h"

namespace quorvel {
namespace {

const Logger logger("relaylogin");

constexpr uint32_t kStatusOk = 200;
constexpr uint32_t kStatusUnauthorized = 401;
constexpr uint32_t kFirstFailureStatus = 400;

// Called only with a status already judged a failure: 401 gives AuthFailed, while 403 or 503 gives
// BadResponse. It has no success case, so even 200 would come back as BadResponse.
unsigned codeForStatus(uint32_t status) {
    return status == kStatusUnauthorized ? clouderror::AuthFailed : clouderror::BadResponse;
}

}  // namespace

const char* toString(HttpRelayLoginClient::Phase phase) {
    switch (phase) {
        case HttpRelayLoginClient::Phase::Idle:
            return "Idle";
        case HttpRelayLoginClient::Phase::AwaitingLoginReply:
            return "AwaitingLoginReply";
        case HttpRelayLoginClient::Phase::ReadingLoginInfo:
            return "ReadingLoginInfo";
        case HttpRelayLoginClient::Phase::AwaitingRelayReply:
            return "AwaitingRelayReply";
        case HttpRelayLoginClient::Phase::ReadingRelayReply:
            return "ReadingRelayReply";
        case HttpRelayLoginClient::Phase::Complete:
            return "Complete";
    }
    // Reached only by a value that is no enumerator. The switch has no default label, so a
    // compiler can warn when a new phase lacks its case.
    return "?";
}

HttpRelayLoginClient::HttpRelayLoginClient(std::shared_ptr<Reactor> reactor,
                                           std::shared_ptr<HttpClient> httpClient,
                                           std::shared_ptr<CloudServiceClient> serviceClient,
                                           std::string tenantId, std::string deviceId,
                                           Credentials credentials)
    : reactor_(std::move(reactor)),
      httpClient_(std::move(httpClient)),
      serviceClient_(std::move(serviceClient)),
      tenantId_(std::move(tenantId)),
      deviceId_(std::move(deviceId)),
      credentials_(std::move(credentials)) {}

HttpRelayLoginClient::~HttpRelayLoginClient() = default;

// The ids are checked before the phase, so a client with an empty id throws on every call. No code
// sets the phase back to Idle: a second call is logged and ignored, and its handler is not stored.
void HttpRelayLoginClient::login(const Handler& handler) {
    logf(logger, log::Debug, "Start relay login");
    if (tenantId_.empty() || deviceId_.empty()) {
        throw std::invalid_argument("Tenant ID or device ID not supplied");
    }
    if (!expect(Phase::Idle, "login")) {
        return;
    }
    handler_ = handler;
    // Percent-encoded: the id is one path segment and can add no query parameter.
    const std::string path = "/api/device/login/" + percentEncode(deviceId_) + "?rhttpl=1&v=2";
    logf(logger, log::Debug, "Requesting login from: %s", path);
    attempt_ = std::make_unique<Attempt>();
    auto request = serviceClient_->createRequest(sectionOf("GET"), sectionOf(path));
    // createRequest returns the base request type, but the tenant id can be set only on a
    // CloudServiceRequest. Any other kind goes out without it.
    auto* serviceRequest = dynamic_cast<CloudServiceRequest*>(request.get());
    if (serviceRequest != nullptr) {
        serviceRequest->setTenantId(tenantId_);
    }
    // The Basic header is added only when there is a user name and the request does not itself say
    // that it ensures a login. A request that is no CloudServiceRequest cannot say so and gets the
    // header.
    if (!credentials_.userName.empty() &&
        (serviceRequest == nullptr || !serviceRequest->ensuresLogin())) {
        request->headers().addField(sectionOf("Authorization"),
                                    sectionOf(makeBasicAuthorization(credentials_)));
    }
    request->setFollowRedirects(true);
    request->setResponseTimeout(kResponseTimeout);
    request->setBodyTimeout(kBodyTimeout);
    request->setResponseHandler(makeDelegate<&HttpRelayLoginClient::onLoginReply>(this));
    request->setErrorHandler(makeDelegate<&HttpRelayLoginClient::onError>(this));
    // The request and the phase are recorded before send, so that a callback finds the state it
    // checks for.
    attempt_->request = request;
    phase_ = Phase::AwaitingLoginReply;
    request->send(nullptr, 0);
}

// Only 200 is accepted here, so another success status such as 204 ends the login with
// BadResponse. The relay's reply is judged more loosely, in onRelayReply.
void HttpRelayLoginClient::onLoginReply(const std::shared_ptr<WebClientResponse>& response) {
    if (!expect(Phase::AwaitingLoginReply, "login reply")) {
        return;
    }
    const auto status = static_cast<uint32_t>(response->headers().status());
    if (status != kStatusOk) {
        logf(logger, log::Notice, "Got login response code %u", status);
        complete(codeForStatus(status));
        return;
    }
    attempt_->loginReply = response;
    // The phase and attempt_->body must be set before start, which calls onLoginBody at once when
    // the response has no body. That call may complete the login and give up attempt_, so nothing
    // may follow start here.
    phase_ = Phase::ReadingLoginInfo;
    attempt_->body = std::make_unique<BoundedBodyReader>(
        reactor_, kMaxRelayLoginInfoSize, makeDelegate<&HttpRelayLoginClient::onLoginBody>(this));
    attempt_->body->start(response, sectionOf("GET"));
}

// `code` is a network error and has meaning for Failed only. A reply without a body arrives as
// Complete with empty text, which the parser refuses, so it ends as BadResponse.
void HttpRelayLoginClient::onLoginBody(BoundedBodyReader::Outcome outcome, unsigned code) {
    if (!expect(Phase::ReadingLoginInfo, "login body")) {
        return;
    }
    switch (outcome) {
        case BoundedBodyReader::Outcome::Failed:
            logf(logger, log::Debug, "Login request failed: %s", neterror::toString(code));
            complete(clouderror::RequestFailed);
            return;
        case BoundedBodyReader::Outcome::TooLarge:
            logf(logger, log::Notice, "Login response too big: %u", attempt_->body->offeredSize());
            complete(clouderror::BadResponse);
            return;
        case BoundedBodyReader::Outcome::Complete:
            break;
    }
    attempt_->info = parseRelayLoginInfo(attempt_->body->text());
    if (!attempt_->info) {
        logf(logger, log::Notice, "Failed to parse login info");
        complete(clouderror::BadResponse);
        return;
    }
    // Stored before the relay request is created, so that the cookie store already holds them when
    // that request goes out.
    for (const auto& [name, value] : attempt_->info->cookies) {
        httpClient_->storeSessionCookie(sectionOf(attempt_->info->relayHost), sectionOf(name),
                                        sectionOf(value));
    }
    startRelayRequest();
}

// Runs inside the login body's callback, with attempt_->info already parsed. The login request
// stays in attempt_ until the new one is ready to send.
void HttpRelayLoginClient::startRelayRequest() {
    const RelayLoginInfo& info = *attempt_->info;
    // Percent-encoded: the value stays one query parameter.
    const std::string path = "/?ssotkp=" + percentEncode(info.ssoToken);
    auto request = httpClient_->createRequest(sectionOf("GET"), sectionOf(info.scheme),
                                              sectionOf(info.relayHost), sectionOf(path));
    // A malformed session header ends the login through the handler instead of letting the
    // exception escape into the body reader that called us.
    try {
        addHeaderPairs(request->headers(), serviceClient_->extraHeaders());
    } catch (const std::invalid_argument&) {
        logf(logger, log::Notice, "Login request failed: %s", "a session header is malformed");
        complete(clouderror::RequestFailed);
        return;
    }
    // A redirect counts as the relay's answer: 302 is below kFirstFailureStatus, so it leaves
    // relayCode at NoError and is not followed.
    request->setFollowRedirects(false);
    request->setResponseTimeout(kResponseTimeout);
    request->setResponseHandler(makeDelegate<&HttpRelayLoginClient::onRelayReply>(this));
    request->setErrorHandler(makeDelegate<&HttpRelayLoginClient::onError>(this));
    // The new request takes the old one's place in attempt_. We are still inside a callback of the
    // old request's response, so the old request is held until the next reactor turn rather than
    // destroyed under its own call.
    keepAliveUntilNextTurn(*reactor_, std::exchange(attempt_->request, request));
    phase_ = Phase::AwaitingRelayReply;
    request->send(nullptr, 0);
}

// A failure status does not end the login here. It is kept in relayCode and handed over by
// onRelayBody: 401 becomes AuthFailed, 500 becomes BadResponse, and 200 or 302 leaves NoError.
void HttpRelayLoginClient::onRelayReply(const std::shared_ptr<WebClientResponse>& response) {
    if (!expect(Phase::AwaitingRelayReply, "relay reply")) {
        return;
    }
    const auto status = static_cast<uint32_t>(response->headers().status());
    if (status >= kFirstFailureStatus) {
        logf(logger, log::Notice, "Got device response code %u", status);
        attempt_->relayCode = codeForStatus(status);
    }
    // A response left unread holds its connection for good: read it to its end.
    attempt_->relayBody = std::make_unique<BoundedBodyReader>(
        reactor_, kMaxSignOnBodySize, makeDelegate<&HttpRelayLoginClient::onRelayBody>(this));
    // As with the login body, start may call back at once, so the phase and the reader are in
    // place first.
    phase_ = Phase::ReadingRelayReply;
    attempt_->relayBody->start(response, sectionOf("GET"));
}

// The outcome does not alter the result: a body that breaks off after a 200 still completes with
// NoError, and one that ends well after a 401 still gives AuthFailed.
void HttpRelayLoginClient::onRelayBody(BoundedBodyReader::Outcome outcome, unsigned) {
    if (!expect(Phase::ReadingRelayReply, "relay body")) {
        return;
    }
    if (outcome == BoundedBodyReader::Outcome::TooLarge) {
        // The rest stays unread: cancelling the request closes its connection.
        attempt_->request->cancel();
    }
    // The status decided; the body only had to be taken off the connection.
    complete(attempt_->relayCode);
}

// Shared by both requests, so it accepts every phase in which a login is running. An error that
// comes after completion is dropped, since the handler has had its call. The network code goes to
// the log only; the handler gets RequestFailed.
void HttpRelayLoginClient::onError(unsigned code) {
    if (phase_ == Phase::Idle || phase_ == Phase::Complete) {
        return;
    }
    logf(logger, log::Notice, "Login request failed: %s", std::to_string(code));
    complete(clouderror::RequestFailed);
}

bool HttpRelayLoginClient::expect(Phase phase, const char* event) const {
    if (phase_ == phase) {
        return true;
    }
    logf(logger, log::Debug, "Ignoring %s in phase %s", event, toString(phase_));
    return false;
}

// The phase changes first, so that events still to come are turned away by expect and onError
// instead of reaching for an attempt_ that is gone.
void HttpRelayLoginClient::complete(unsigned code) {
    phase_ = Phase::Complete;
    // Copied out before attempt_ is moved away below. Failures pass a null info even when the
    // login text was parsed, as after a 401 from the relay.
    std::shared_ptr<RelayLoginInfo> info = code == clouderror::NoError ? attempt_->info : nullptr;
    // Called from inside the request or the body reader: they go on a later turn.
    keepAliveUntilNextTurn(*reactor_, std::shared_ptr<Attempt>(std::move(attempt_)));
    // The handler may drop this client.
    const Handler handler = handler_;
    // Must stay the last step and use locals only, because `this` may no longer exist when the
    // call returns.
    handler(code, info);
}

HttpRelayLoginClientFactory::HttpRelayLoginClientFactory(
    std::shared_ptr<Reactor> reactor, std::shared_ptr<HttpClient> httpClient,
    std::shared_ptr<CloudServiceClient> serviceClient, std::string tenantId, std::string deviceId,
    Credentials credentials)
    : reactor_(std::move(reactor)),
      httpClient_(std::move(httpClient)),
      serviceClient_(std::move(serviceClient)),
      tenantId_(std::move(tenantId)),
      deviceId_(std::move(deviceId)),
      credentials_(std::move(credentials)) {}

// Each client serves one login, so every login needs a new one. The clients share the reactor, the
// HTTP client and the service client, but get their own copies of the ids and credentials.
std::shared_ptr<RelayLoginClient> HttpRelayLoginClientFactory::createClient() {
    return std::make_shared<HttpRelayLoginClient>(reactor_, httpClient_, serviceClient_, tenantId_,
                                                  deviceId_, credentials_);
}

}  // namespace quorvel
