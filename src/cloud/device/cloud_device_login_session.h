#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cloud/relay/relay_login_info.h"
#include "foundation/base/async_handle.h"

namespace quorvel {

// One device's relay login, shared by every caller that needs it. Reactor thread
// only, or under the reactor lock.
class CloudDeviceLoginSession {
public:
    // A clouderror code and, for NoError only, the info.
    using Completion = std::function<void(unsigned, const std::shared_ptr<RelayLoginInfo>&)>;

    virtual ~CloudDeviceLoginSession() = default;
    // Empty when not logged in.
    virtual std::shared_ptr<RelayLoginInfo> loginInfo() const = 0;
    virtual bool isLoggedIn() const = 0;
    // Calls `completion` once, never inside this call, unless `owner` is gone by then.
    virtual void login(const AsyncHandle& owner, Completion completion) = 0;
    // Drops the info; a running login ends with Canceled.
    virtual void reset() = 0;
    virtual std::string deviceId() const = 0;
};

}  // namespace quorvel
