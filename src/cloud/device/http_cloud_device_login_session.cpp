#include "cloud/device/http_cloud_device_login_session.h"

#include "cloud/relay/relay_login_client.h"
#include "cloud/service/cloud_error.h"
#include "foundation/base/time_provider.h"
#include "foundation/log/logger.h"
#include "foundation/reactor/reactor.h"
#include "http/client/keep_alive.h"

namespace quorvel {
namespace {

const Logger logger("clouddevicelogin");

}  // namespace

HttpCloudDeviceLoginSession::HttpCloudDeviceLoginSession(
    std::shared_ptr<Reactor> reactor, std::shared_ptr<RelayLoginClientFactory> factory,
    std::shared_ptr<TimeProvider> clock)
    : reactor_(std::move(reactor)),
      factory_(std::move(factory)),
      clock_(clock ? std::move(clock) : reactor_->timeProvider()),
      deviceId_(factory_->deviceId()) {}

HttpCloudDeviceLoginSession::~HttpCloudDeviceLoginSession() = default;

void HttpCloudDeviceLoginSession::login(const AsyncHandle& owner, Completion completion) {
    pending_.push_back(PendingLogin{owner.getStub(), std::move(completion)});
    if (info_) {
        logf(logger, log::Debug, "%s: Already logged in", deviceId_);
        postCompletion(owner, clouderror::NoError);
        return;
    }
    if (running_) {
        return;
    }
    const SteadyTime now = clock_->steadyNow();
    if (lastAttemptStart_ && now - *lastAttemptStart_ < kThrottleInterval) {
        logf(logger, log::Info, "%s: Last auth was only %s ago, not re-authenticating", deviceId_,
             now - *lastAttemptStart_);
        postCompletion(owner, clouderror::AuthFailed);
        return;
    }
    startAttempt();
}

void HttpCloudDeviceLoginSession::reset() {
    info_.reset();
    if (running_) {
        // Not called from inside the client, so it can go at once, ending what it
        // still has in flight.
        const auto cancelled = std::exchange(running_, nullptr);
        complete(clouderror::Canceled, nullptr);
        return;
    }
    // Callers waiting for a posted answer are dropped without a call.
    pending_.clear();
}

void HttpCloudDeviceLoginSession::startAttempt() {
    logf(logger, log::Info, "%s: Starting login", deviceId_);
    running_ = factory_->createClient();
    const auto previousStart = std::exchange(lastAttemptStart_, clock_->steadyNow());
    try {
        running_->login(makeDelegate<&HttpCloudDeviceLoginSession::onAttempt>(this));
    } catch (...) {
        // Nothing went out: the caller hears of it through the exception, and the
        // session is as it was before the call.
        running_.reset();
        pending_.pop_back();
        lastAttemptStart_ = previousStart;
        throw;
    }
}

void HttpCloudDeviceLoginSession::postCompletion(const AsyncHandle& owner, unsigned code) {
    reactor_->post(handle_, [this, code, stub = owner.getStub()] {
        // An attempt started meanwhile answers everybody itself, and a reset may
        // have dropped the info a success would hand over.
        if (!stub.canCall() || running_ || (code == clouderror::NoError && !info_)) {
            return;
        }
        complete(code, code == clouderror::NoError ? info_ : nullptr);
    });
}

void HttpCloudDeviceLoginSession::onAttempt(unsigned code,
                                            const std::shared_ptr<RelayLoginInfo>& info) {
    complete(info ? code : (code == clouderror::NoError ? clouderror::BadResponse : code), info);
}

void HttpCloudDeviceLoginSession::complete(unsigned code,
                                           const std::shared_ptr<RelayLoginInfo>& info) {
    if (code == clouderror::NoError) {
        logf(logger, log::Info, "%s: Login succeeded", deviceId_);
        info_ = info;
    } else {
        logf(logger, log::Notice, "%s: Login failed with error %s", deviceId_,
             clouderror::toString(code));
    }
    if (running_) {
        // Called from inside the client: it goes on a later turn.
        keepAliveUntilNextTurn(*reactor_, std::exchange(running_, nullptr));
    }
    auto pending = std::exchange(pending_, {});
    for (const auto& waiting : pending) {
        if (waiting.owner.canCall()) {
            waiting.completion(code, info);
        }
    }
}

}  // namespace quorvel
