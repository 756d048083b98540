/*
 * Chooses at construction how devices will be reached and keeps the resulting ICE client factory
 * for the object's lifetime. Login sessions are made later, on request, from the shared reactor
 * and the caller's relay login factory, and do not depend on that choice.
 */
#include "cloud/connection/cloud_client_factory.h"

#include "cloud/device/http_cloud_device_login_session.h"
#include "cloud/ice/dummy_ice_connect_client.h"
#include "cloud/ice/http_ice_connect_client.h"
#include "foundation/reactor/reactor.h"
#include "p2p/ice/ice_session_manager.h"
#include "p2p/sctp/sctp_ice_session_link_factory.h"
#include "p2p/sctp/sctp_udp_service.h"
#include "p2p/stun/default_data_obfuscator_factory.h"
#include "p2p/stun/net_stun_agent.h"

namespace quorvel {

CloudClientFactory::CloudClientFactory(
    std::shared_ptr<Reactor> reactor, std::shared_ptr<AsyncSocketFactory> socketFactory,
    std::shared_ptr<HttpClient>, std::shared_ptr<BufferChainAllocator> allocator,
    std::shared_ptr<NameResolver> resolver, std::shared_ptr<LocalNetworkInfo> networkInfo,
    std::shared_ptr<RandomSource> random, std::string stunServer, Uri loginUrl)
    : reactor_(std::move(reactor)),
      socketFactory_(std::move(socketFactory)),
      allocator_(std::move(allocator)),
      resolver_(std::move(resolver)),
      networkInfo_(std::move(networkInfo)),
      random_(std::move(random)),
      stunServer_(std::move(stunServer)),
      loginUrl_(std::move(loginUrl)) {
    // Tests the member because the parameter has already been moved from. On this path
    // sessionManager_ stays null.
    if (stunServer_.empty()) {
        iceFactory_ = std::make_shared<DummyIceConnectClientFactory>(reactor_);
        return;
    }
    auto stunAgent = std::make_shared<stun::NetStunAgent>(reactor_->timeProvider(), random_);
    sessionManager_ = std::make_shared<ice::IceSessionManager>(
        reactor_, socketFactory_, stunAgent, networkInfo_, resolver_, random_, stunServer_);
    auto sctpService = std::make_shared<SctpUdpService>(reactor_);
    auto linkFactory = std::make_shared<SctpIceSessionLinkFactory>(reactor_, sctpService);
    auto obfuscatorFactory = std::make_shared<DefaultDataObfuscatorFactory>(random_);
    // No checks deadline is passed, so the factory's default applies.
    iceFactory_ = std::make_shared<HttpIceConnectClientFactory>(
        reactor_, allocator_, sessionManager_, linkFactory, obfuscatorFactory);
}

CloudClientFactory::~CloudClientFactory() = default;

std::shared_ptr<CloudDeviceLoginSession> CloudClientFactory::createDeviceLoginSession(
    std::shared_ptr<RelayLoginClientFactory> relayLoginFactory) {
    // The relay login factory is moved into the session; this object keeps no reference to either.
    return std::make_shared<HttpCloudDeviceLoginSession>(reactor_, std::move(relayLoginFactory));
}

}  // namespace quorvel
