#pragma once

#include <memory>

#include "cloud/ice/ice_connect_client.h"
#include "foundation/base/async_handle.h"

namespace quorvel {

class Reactor;

// Stands in where no STUN server is configured: every attempt fails with
// IceSessionFailed, so the device is reached through its relay.
class DummyIceConnectClient : public IceConnectClient {
public:
    explicit DummyIceConnectClient(std::shared_ptr<Reactor> reactor);
    void connect(const Completion& completion) override;

private:
    std::shared_ptr<Reactor> reactor_;
    AsyncHandle handle_;
};

class DummyIceConnectClientFactory : public IceConnectClientFactory {
public:
    explicit DummyIceConnectClientFactory(std::shared_ptr<Reactor> reactor);
    // Ignores the device client.
    std::shared_ptr<IceConnectClient> create(std::shared_ptr<WebServiceClient>) override;

private:
    std::shared_ptr<Reactor> reactor_;
};

}  // namespace quorvel
