#pragma once

#include <memory>
#include <string>

#include "http/message/uri.h"

namespace quorvel {

class AsyncSocketFactory;
class BufferChainAllocator;
class CloudDeviceLoginSession;
class HttpClient;
class IceConnectClientFactory;
class LocalNetworkInfo;
class NameResolver;
class RandomSource;
class Reactor;
class RelayLoginClientFactory;

namespace ice {
class IceSessionManager;
}

// Wires the peer-to-peer machinery of one cloud session and makes its device login
// sessions. With a STUN server named, the whole ICE stack is built over SCTP
// links; without one, every ICE attempt fails with IceSessionFailed and devices
// are reached through their relays. Reactor thread, or under the reactor lock.
class CloudClientFactory {
public:
    // The HTTP client is accepted and not held.
    CloudClientFactory(std::shared_ptr<Reactor> reactor,
                       std::shared_ptr<AsyncSocketFactory> socketFactory,
                       std::shared_ptr<HttpClient> httpClient,
                       std::shared_ptr<BufferChainAllocator> allocator,
                       std::shared_ptr<NameResolver> resolver,
                       std::shared_ptr<LocalNetworkInfo> networkInfo,
                       std::shared_ptr<RandomSource> random, std::string stunServer, Uri loginUrl);
    ~CloudClientFactory();
    CloudClientFactory(const CloudClientFactory&) = delete;
    CloudClientFactory& operator=(const CloudClientFactory&) = delete;

    // A new session on every call.
    std::shared_ptr<CloudDeviceLoginSession> createDeviceLoginSession(
        std::shared_ptr<RelayLoginClientFactory> relayLoginFactory);
    // The same factory on every call.
    std::shared_ptr<IceConnectClientFactory> getIceConnectClientFactory() const {
        return iceFactory_;
    }

private:
    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<AsyncSocketFactory> socketFactory_;
    std::shared_ptr<BufferChainAllocator> allocator_;
    std::shared_ptr<NameResolver> resolver_;
    std::shared_ptr<LocalNetworkInfo> networkInfo_;
    std::shared_ptr<RandomSource> random_;
    std::string stunServer_;
    Uri loginUrl_;
    std::shared_ptr<ice::IceSessionManager> sessionManager_;
    std::shared_ptr<IceConnectClientFactory> iceFactory_;
};

}  // namespace quorvel
