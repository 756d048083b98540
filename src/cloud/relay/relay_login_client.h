#pragma once

#include <memory>
#include <string>

#include "cloud/relay/relay_login_info.h"
#include "foundation/base/delegate.h"

namespace quorvel {

// One relay login to one device: asks the cloud service for the relay login
// info, then opens the relay session with its single sign-on. Reactor thread only.
class RelayLoginClient {
public:
    // A clouderror code and, for NoError only, the info.
    using Handler = Delegate<void(unsigned, const std::shared_ptr<RelayLoginInfo>&)>;

    virtual ~RelayLoginClient() = default;
    // Serves one login; the handler is called once, never inside this call.
    // Dropping the client ends the login without a call. Throws
    // std::invalid_argument "Tenant ID or device ID not supplied".
    virtual void login(const Handler& handler) = 0;
};

// Makes the relay login clients of one device.
class RelayLoginClientFactory {
public:
    virtual ~RelayLoginClientFactory() = default;
    virtual std::shared_ptr<RelayLoginClient> createClient() = 0;
    virtual std::string deviceId() = 0;
};

}  // namespace quorvel
