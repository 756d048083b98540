/*
 * Sends one web request to a device through its relay, logging in first when no login is held. The
 * caller's settings, headers and body are kept here, and sendStep builds an inner HTTP request
 * from them once login info is there. Replies and errors of the inner request pass through onReply
 * and onError. When the relay reports an expired login, onReply logs in again and sendStep builds
 * a second inner request from the same stored parts, which is possible only for a body given whole
 * to send.
 */
#include "cloud/device/cloud_device_request.h"

#include "cloud/device/cloud_device_login_session.h"
#include "cloud/service/cloud_error.h"
#include "foundation/log/logger.h"
#include "foundation/reactor/reactor.h"
#include "http/client/http_client.h"
#include "http/client/keep_alive.h"
#include "http/client/net_error.h"
#include "http/client/web_client_response.h"
#include "http/message/lexical.h"
#include "http/message/section_of.h"

namespace quorvel {
namespace {

const Logger logger("clouddevicerequest");

constexpr uint32_t kStatusUnauthorized = 401;

}  // namespace

CloudDeviceRequest::CloudDeviceRequest(std::shared_ptr<Reactor> reactor,
                                       std::shared_ptr<HttpClient> httpClient,
                                       std::shared_ptr<CloudDeviceLoginSession> session,
                                       StringSection method, StringSection path)
    : reactor_(std::move(reactor)),
      httpClient_(std::move(httpClient)),
      session_(std::move(session)),
      method_(method.str()),
      path_(path.str()),
      headers_(method, path, sectionOf("HTTP/1.1")),
      sink_(std::make_shared<DataSinkImpl<BufferChainPtr>>()),
      source_(std::make_shared<DataSourceImpl<BufferChainPtr>>()) {
    // Both ends call the same method, because a chain can move only when the caller has supplied
    // one and the inner request has room; either may be the last to become ready.
    sink_->setReadyCallback(makeDelegate<&CloudDeviceRequest::relayBody>(this));
    source_->setReadyCallback(makeDelegate<&CloudDeviceRequest::relayBody>(this));
}

CloudDeviceRequest::~CloudDeviceRequest() = default;

void CloudDeviceRequest::setResponseHandler(
    const Delegate<void(const std::shared_ptr<WebClientResponse>&)>& handler) {
    responseHandler_ = handler;
}

void CloudDeviceRequest::setErrorHandler(const Delegate<void(unsigned)>& handler) {
    errorHandler_ = handler;
}

void CloudDeviceRequest::setResponseTimeout(const Duration& timeout) {
    responseTimeout_ = timeout;
    // Like the setters below, this stores the value for inner requests still to be built and also
    // passes it to one that already exists.
    if (inner_) {
        inner_->setResponseTimeout(timeout);
    }
}

void CloudDeviceRequest::setBodyTimeout(const Duration& timeout) {
    bodyTimeout_ = timeout;
    if (inner_) {
        inner_->setBodyTimeout(timeout);
    }
}

void CloudDeviceRequest::setCloseConnection() {
    closeConnection_ = true;
    if (inner_) {
        inner_->setCloseConnection();
    }
}

void CloudDeviceRequest::setFollowRedirects(bool follow) {
    followRedirects_ = follow;
    if (inner_) {
        inner_->setFollowRedirects(follow);
    }
}

void CloudDeviceRequest::send(const void* data, uint64_t length) {
    const char* bytes = static_cast<const char*>(data);
    // Copied because the send may wait for a login and may be repeated after an expiry, when the
    // caller's buffer could be gone.
    body_.assign(bytes, bytes + length);
    bodyGiven_ = true;
    startStreaming();
}

void CloudDeviceRequest::startStreaming() {
    if (const auto info = session_->loginInfo()) {
        sendStep(clouderror::NoError, info);
        return;
    }
    login();
}

unsigned CloudDeviceRequest::state() const {
    if (inner_) {
        return inner_->state();
    }
    return waitingForLogin_ ? WaitingForConnection : New;
}

void CloudDeviceRequest::cancel() {
    // A login answer still on its way belongs to the old handle and is dropped, so it cannot send
    // the request after the cancel.
    handle_ = AsyncHandle();
    waitingForLogin_ = false;
    if (inner_) {
        inner_->cancel();
    }
}

void CloudDeviceRequest::login() {
    waitingForLogin_ = true;
    session_->login(handle_, [this](unsigned code, const std::shared_ptr<RelayLoginInfo>& info) {
        sendStep(code, info);
    });
}

void CloudDeviceRequest::sendStep(unsigned code, const std::shared_ptr<RelayLoginInfo>& info) {
    waitingForLogin_ = false;
    if (code != clouderror::NoError || !info) {
        logf(logger, log::Notice, "Cloud device login failed: %s", clouderror::toString(code));
        if (errorHandler_) {
            errorHandler_(neterror::ProxyAuthFailed);
        }
        return;
    }
    if (inner_) {
        // The expired attempt's request called us from inside itself.
        keepAliveUntilNextTurn(*reactor_, inner_);
    }
    // Scheme and host come from the info just received, so an attempt after a new login goes to
    // the relay that this login names.
    inner_ = httpClient_->createRequest(sectionOf(method_), sectionOf(info->scheme),
                                        sectionOf(info->relayHost), sectionOf(path_));
    inner_->setResponseHandler(makeDelegate<&CloudDeviceRequest::onReply>(this));
    inner_->setErrorHandler(makeDelegate<&CloudDeviceRequest::onError>(this));
    configureInner();
    if (bodyGiven_) {
        inner_->send(body_.data(), body_.size());
        return;
    }
    // Nothing is stored on this path: the caller's chains go through relayBody into source_ and on
    // to the inner request.
    connectPipeline<BufferChainPtr>(source_, inner_->bodySink(), reactor_);
    inner_->startStreaming();
}

void CloudDeviceRequest::configureInner() {
    inner_->setResponseTimeout(responseTimeout_);
    // Copies the caller's header fields into the inner request before it is sent; each new attempt
    // needs them again.
    headers_.copyFieldsTo(inner_->headers());
    if (closeConnection_) {
        inner_->setCloseConnection();
    }
    inner_->setFollowRedirects(followRedirects_);
    // When no body timeout was set, the inner request keeps its own.
    if (bodyTimeout_) {
        inner_->setBodyTimeout(*bodyTimeout_);
    }
}

bool CloudDeviceRequest::isLoginExpiry(const MessageHeaders& head) const {
    if (static_cast<uint32_t>(head.status()) != kStatusUnauthorized) {
        return false;
    }
    // The header separates the relay's refusal from the device's. A 401 with X-Relay: TRUE means
    // an expired login, while a 401 without it is the device's own answer and goes to the caller.
    const auto relay = head.find("X-Relay");
    return relay != head.end() && equalsIgnoreCase(relay.value(), "true");
}

void CloudDeviceRequest::onReply(const std::shared_ptr<WebClientResponse>& response) {
    // A streamed body has gone to the first attempt and cannot be sent again, so
    // its caller gets the relay's answer.
    if (isLoginExpiry(response->headers()) && bodyGiven_ && relogins_ < kMaxRelogins) {
        ++relogins_;
        logf(logger, log::Notice, "%s: Login session expired, trying to re-establish",
             session_->deviceId());
        // The relay has refused this info, so it is dropped before a new login. The refused
        // response is not shown to the caller, and relogins_ limits how often this can repeat.
        session_->reset();
        login();
        return;
    }
    if (responseHandler_) {
        responseHandler_(response);
    }
}

void CloudDeviceRequest::onError(unsigned code) {
    if (errorHandler_) {
        errorHandler_(code);
    }
}

void CloudDeviceRequest::relayBody() {
    while (sink_->hasInput() && source_->canSend()) {
        // Takes the chain out and leaves an empty one in the slot before the caller is woken to
        // supply the next.
        source_->trySend(std::exchange(sink_->element(), BufferChainPtr()));
        sink_->wakeSource();
    }
    // The end is passed on once, and only after the last chain has moved. A caller may finish
    // while the login is still running, so the end also waits until source_ is connected to an
    // inner request.
    if (!sink_->hasInput() && sink_->sourceFinished() && !source_->finished() &&
        source_->isConnected()) {
        source_->finish();
    }
}

}  // namespace quorvel
