/*
 * Wraps an HTTP client request so that it goes out under a shared service login. The constructor
 * prepares the inner request for the joined URL, while the caller's own fields gather in a
 * separate head. send() and startStreaming() lead to sendStep(), directly or from the session's
 * login completion, and that step fills the inner head and starts the inner request. Its outcome
 * comes back through onReply() and onError(): a 200 is passed on, anything else becomes an error
 * code.
 */
#include "cloud/service/cloud_service_request.h"

#include <stdexcept>

#include "cloud/service/cloud_error.h"
#include "cloud/service/header_pairs.h"
#include "cloud/service/http_cloud_service_login_session.h"
#include "foundation/log/logger.h"
#include "http/client/http_client.h"
#include "http/client/net_error.h"
#include "http/client/web_client_response.h"
#include "http/message/percent_encoding.h"
#include "http/message/section_of.h"

namespace quorvel {
namespace {

const Logger logger("cloudservicerequest");

constexpr uint32_t kStatusOk = 200;
constexpr uint32_t kStatusUnauthorized = 401;

// The two paths with exactly one '/' at the seam; either alone when the other is empty.
std::string joinPaths(StringSection base, StringSection relative) {
    // "/base/" with "/api/version" loses one slash and "/base" with "api/version" gains one; both
    // give "/base/api/version".
    std::string joined = base.str();
    std::string tail = relative.str();
    if (joined.empty() || tail.empty()) {
        return joined + tail;
    }
    if (joined.back() == '/' && tail.front() == '/') {
        joined.pop_back();
    } else if (joined.back() != '/' && tail.front() != '/') {
        joined += '/';
    }
    return joined + tail;
}

}  // namespace

CloudServiceRequest::CloudServiceRequest(std::shared_ptr<Reactor> reactor,
                                         std::shared_ptr<HttpClient> httpClient,
                                         std::shared_ptr<HttpCloudServiceLoginSession> session,
                                         StringSection method, const Uri& baseUrl,
                                         StringSection path, bool ensureLogin)
    : reactor_(std::move(reactor)),
      httpClient_(std::move(httpClient)),
      session_(std::move(session)),
      ensureLogin_(ensureLogin),
      headers_(method, path, sectionOf("HTTP/1.1")) {
    // The service authorizes by its login, never by user information in its URL:
    // only host and port are kept.
    const Uri url(
        makeUrl(baseUrl.scheme(), baseUrl.hostPort(), sectionOf(joinPaths(baseUrl.path(), path))));
    logf(logger, log::Debug, "Creating request to %s", loggableUrl(url.text()));
    StringSection target = url.pathAndQuery();
    // A request line needs a target, so a URL with neither path nor query asks for "/".
    if (target.empty()) {
        target = sectionOf("/");
    }
    inner_ = httpClient_->createRequest(method, url.scheme(), url.hostPort(), target);
    inner_->setResponseTimeout(kResponseTimeout);
    // Unless the caller turns redirects on, a 3xx reply arrives in onReply() as it is and is
    // reported as neterror::LoginFailed.
    inner_->setFollowRedirects(false);
    inner_->setResponseHandler(makeDelegate<&CloudServiceRequest::onReply>(this));
    inner_->setErrorHandler(makeDelegate<&CloudServiceRequest::onError>(this));
}

void CloudServiceRequest::setResponseHandler(
    const Delegate<void(const std::shared_ptr<WebClientResponse>&)>& handler) {
    responseHandler_ = handler;
}

void CloudServiceRequest::setErrorHandler(const Delegate<void(unsigned)>& handler) {
    errorHandler_ = handler;
}

void CloudServiceRequest::setResponseTimeout(const Duration& timeout) {
    inner_->setResponseTimeout(timeout);
}

void CloudServiceRequest::setBodyTimeout(const Duration& timeout) {
    inner_->setBodyTimeout(timeout);
}

void CloudServiceRequest::setCloseConnection() {
    inner_->setCloseConnection();
}

void CloudServiceRequest::setFollowRedirects(bool follow) {
    inner_->setFollowRedirects(follow);
}

void CloudServiceRequest::send(const void* data, uint64_t length) {
    const char* bytes = static_cast<const char*>(data);
    // The bytes are copied because the request may first wait for a login, and the caller's buffer
    // need not live that long.
    body_.assign(bytes, bytes + length);
    // Tells an empty body from no body: send(nullptr, 0) still ends in inner_->send(), while a
    // plain startStreaming() leaves the body to bodySink().
    bodyGiven_ = true;
    startStreaming();
}

// The completion captures `this`, so its life is tied to handle_: the session calls it only while
// that handle stands. When no wait is needed, sendStep() runs within this call.
void CloudServiceRequest::startStreaming() {
    if (ensureLogin_ && !session_->isLoggedIn()) {
        waitingForLogin_ = true;
        session_->login(handle_,
                        [this](unsigned code, const std::shared_ptr<ServiceLoginInfo>& info) {
                            sendStep(code, info);
                        });
        return;
    }
    sendStep(clouderror::NoError, session_->loginInfo());
}

std::shared_ptr<DataSinkImpl<BufferChainPtr>> CloudServiceRequest::bodySink() {
    return inner_->bodySink();
}

unsigned CloudServiceRequest::state() const {
    // The inner request has not been started while the login is pending, so its own state would
    // not show the wait.
    return waitingForLogin_ ? WaitingForConnection : inner_->state();
}

void CloudServiceRequest::cancel() {
    // Replacing the handle cuts off the completion queued in the session. The login itself goes on
    // for the other callers waiting for it.
    handle_ = AsyncHandle();
    waitingForLogin_ = false;
    inner_->cancel();
}

void CloudServiceRequest::sendStep(unsigned code, const std::shared_ptr<ServiceLoginInfo>& info) {
    waitingForLogin_ = false;
    if (code != clouderror::NoError || !info) {
        // Without a login there is nothing to authorize the request with, whether
        // or not this request asked for one.
        logf(logger, log::Debug, "Cloud service login failed: %s", clouderror::toString(code));
        fail(neterror::AuthFailed);
        return;
    }
    try {
        MessageHeaders& head = inner_->headers();
        // Copied only now, so fields added through headers() while the login was pending still go
        // out.
        headers_.copyFieldsTo(head);
        if (ensureLogin_ && !info->token.empty()) {
            // Token "abc" gives "X-Bearer abc"; with tenant "t1" it becomes "X-Bearer abc;t1".
            std::string bearer = "X-Bearer " + info->token;
            if (!tenantId_.empty()) {
                bearer += ";" + percentEncode(tenantId_);
            }
            head.addField(sectionOf("Authorization"), sectionOf(bearer));
            logf(logger, log::Debug, "Adding bearer token to request");
        }
        // These go out without `ensureLogin` too. The inner request is started only after the
        // whole head is built, so a malformed field means that nothing is sent.
        addHeaderPairs(head, info->headers);
    } catch (const std::invalid_argument&) {
        logf(logger, log::Notice, "Request not sent: a header field is malformed");
        fail(neterror::BadFormat);
        return;
    }
    if (bodyGiven_) {
        inner_->send(body_.data(), body_.size());
    } else {
        inner_->startStreaming();
    }
}

void CloudServiceRequest::onReply(const std::shared_ptr<WebClientResponse>& response) {
    const MessageHeaders& head = response->headers();
    const auto status = static_cast<uint32_t>(head.status());
    // Other success codes count as errors as well: a 204 ends in neterror::LoginFailed.
    if (status == kStatusOk) {
        if (responseHandler_) {
            responseHandler_(response);
        }
        return;
    }
    logf(logger, log::Notice, "Response error: %u %s", status, head.reason().view());
    if (status == kStatusUnauthorized) {
        // The reset comes before the error handler, so a request started from that handler no
        // longer finds the refused token.
        session_->reset();
        fail(neterror::AuthFailed);
        return;
    }
    fail(neterror::LoginFailed);
}

void CloudServiceRequest::onError(unsigned code) {
    fail(code);
}

void CloudServiceRequest::fail(unsigned code) {
    // Without an error handler the failure is dropped silently.
    if (errorHandler_) {
        errorHandler_(code);
    }
}

}  // namespace quorvel
