/*
 * Answers a connect attempt with a posted failure and no link, without touching the network.
 */
#include "cloud/ice/dummy_ice_connect_client.h"

#include "cloud/service/cloud_error.h"
#include "foundation/reactor/reactor.h"

namespace quorvel {

DummyIceConnectClient::DummyIceConnectClient(std::shared_ptr<Reactor> reactor)
    : reactor_(std::move(reactor)) {}

void DummyIceConnectClient::connect(const Completion& completion) {
    // Posted so that the caller hears of it after connect() has returned; the completion is
    // captured by value because the reference may be gone by then.
    reactor_->post(handle_, [completion] { completion(clouderror::IceSessionFailed, nullptr); });
}

DummyIceConnectClientFactory::DummyIceConnectClientFactory(std::shared_ptr<Reactor> reactor)
    : reactor_(std::move(reactor)) {}

std::shared_ptr<IceConnectClient> DummyIceConnectClientFactory::create(
    std::shared_ptr<WebServiceClient>) {
    return std::make_shared<DummyIceConnectClient>(reactor_);
}

}  // namespace quorvel
