#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cloud/service/service_login_info.h"
#include "foundation/base/async_handle.h"
#include "http/auth/credentials.h"
#include "http/message/uri.h"

namespace quorvel {

// The client's login to the cloud service, shared by every caller that needs it.
// Reactor thread only, or under the reactor lock.
class CloudServiceLoginSession {
public:
    // Called with a clouderror code and the login info, which is never empty.
    using Completion = std::function<void(unsigned, const std::shared_ptr<ServiceLoginInfo>&)>;

    virtual ~CloudServiceLoginSession() = default;
    // Calls `completion` once, never inside this call, unless `owner` is gone by
    // then. One login answers every caller waiting for it, in order of arrival.
    virtual void login(const AsyncHandle& owner, Completion completion) = 0;
    // False, changing nothing, when both equal the stored ones.
    virtual bool setCredentials(const Credentials& credentials) = 0;
    // A field for every cloud service request; a name already there (in any letter
    // case) gets the new value.
    virtual void addSessionHeader(const std::string& name, const std::string& value) = 0;
    // A token and a non-empty "X-Session-ID" are held.
    virtual bool isLoggedIn() const = 0;
    // Forgets the token and the session id; a running login ends with Canceled.
    virtual void reset() = 0;
    virtual std::shared_ptr<ServiceLoginInfo> loginInfo() const = 0;
    virtual Uri loginUrl() const = 0;
};

}  // namespace quorvel
