#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/device/cloud_device_login_session.h"
#include "foundation/base/time.h"

namespace quorvel {

class Reactor;
class RelayLoginClient;
class RelayLoginClientFactory;
class TimeProvider;

// Runs the device's relay logins one at a time and keeps the last good info. A new
// attempt is refused (AuthFailed, no relay traffic) within kThrottleInterval of the
// start of the last one, so a failing login cannot hammer the service; callers of
// a logged-in session and callers arriving during an attempt are answered as
// usual. Reactor thread only, or under the reactor lock.
class HttpCloudDeviceLoginSession : public CloudDeviceLoginSession {
public:
    static constexpr Duration kThrottleInterval = Duration::seconds(60);

    // `clock` measures the throttle; the reactor's time provider when empty.
    HttpCloudDeviceLoginSession(std::shared_ptr<Reactor> reactor,
                                std::shared_ptr<RelayLoginClientFactory> factory,
                                std::shared_ptr<TimeProvider> clock = {});
    ~HttpCloudDeviceLoginSession() override;

    std::shared_ptr<RelayLoginInfo> loginInfo() const override { return info_; }
    bool isLoggedIn() const override { return info_ != nullptr; }
    void login(const AsyncHandle& owner, Completion completion) override;
    void reset() override;
    std::string deviceId() const override { return deviceId_; }

private:
    struct PendingLogin {
        AsyncStub owner;
        Completion completion;
    };

    void startAttempt();
    void onAttempt(unsigned code, const std::shared_ptr<RelayLoginInfo>& info);
    void complete(unsigned code, const std::shared_ptr<RelayLoginInfo>& info);
    void postCompletion(const AsyncHandle& owner, unsigned code);

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<RelayLoginClientFactory> factory_;
    std::shared_ptr<TimeProvider> clock_;
    std::string deviceId_;
    std::shared_ptr<RelayLoginInfo> info_;
    std::vector<PendingLogin> pending_;
    std::shared_ptr<RelayLoginClient> running_;
    // When the last attempt started; none before the first.
    std::optional<SteadyTime> lastAttemptStart_;
    AsyncHandle handle_;
};

}  // namespace quorvel
