#pragma once

#include <memory>

#include "foundation/base/delegate.h"

namespace quorvel {

class PeerToPeerLink;
class WebServiceClient;

// One attempt to open a peer-to-peer link to one cloud device. Reactor thread
// only; the completion comes once, on a later reactor turn, with a clouderror code
// and, for NoError only, the link. A client destroyed first never completes.
class IceConnectClient {
public:
    using Completion = Delegate<void(unsigned, const std::shared_ptr<PeerToPeerLink>&)>;

    virtual ~IceConnectClient() = default;
    // One call per client; the completion must not be empty.
    virtual void connect(const Completion& completion) = 0;
};

// Makes one client per attempt for the device behind `deviceClient`.
class IceConnectClientFactory {
public:
    virtual ~IceConnectClientFactory() = default;
    virtual std::shared_ptr<IceConnectClient> create(
        std::shared_ptr<WebServiceClient> deviceClient) = 0;
};

}  // namespace quorvel
