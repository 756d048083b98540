#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cloud/connection/cloud_device_connection.h"
#include "cloud/relay/relay_login_info.h"

namespace quorvel {

class CloudDeviceClient;
class HttpClient;
class IceConnectClient;
class IceConnectClientFactory;
class Reactor;

// Logs in to the device through its relay, then, unless the relay session is local,
// ICE is not allowed or has proved unavailable for this device, asks an ICE connect
// client for a peer-to-peer link. One attempt at a time answers every caller that
// arrived while it ran. An attempt that ends with IceSessionFailed marks ICE
// unavailable for the connection's life: the device is then used through the
// relay. Reactor thread only, or under the reactor lock.
class TeboCloudDeviceConnection : public CloudDeviceConnection {
public:
    TeboCloudDeviceConnection(std::shared_ptr<Reactor> reactor,
                              std::shared_ptr<HttpClient> httpClient,
                              std::shared_ptr<CloudDeviceLoginSession> loginSession,
                              std::shared_ptr<IceConnectClientFactory> iceFactory, bool allowIce);
    ~TeboCloudDeviceConnection() override;
    TeboCloudDeviceConnection(const TeboCloudDeviceConnection&) = delete;
    TeboCloudDeviceConnection& operator=(const TeboCloudDeviceConnection&) = delete;

    // Exceptions of the login session's login reach the caller, with the caller
    // and the attempt undone.
    void connect(const AsyncHandle& owner, const Delegate<void(unsigned)>& handler) override;
    void disconnect() override;
    cloudconn::CloudConnectionType connectionType() override;
    std::shared_ptr<WebServiceClient> deviceClient() override;
    std::shared_ptr<PeerToPeerLink> peerToPeerLink() override;
    std::shared_ptr<CloudDeviceLoginSession> loginSession() override { return loginSession_; }
    std::string deviceId() override;

    // Only the flag: whoever changes it disconnects the connection itself.
    bool getAllowIce() const { return allowIce_; }
    void setAllowIce(bool allow) { allowIce_ = allow; }

private:
    enum class IceState { NoResult = 0, Established = 1, Unavailable = 2 };

    struct PendingConnect {
        Delegate<void(unsigned)> handler;
        AsyncStub owner;
    };

    // One ICE attempt: the client and the way its outcome comes back. The client
    // may outlive the connection by a turn, and with it an outcome it had already
    // posted; the attempt forgets the connection when the connection lets it go.
    struct IceAttempt {
        void onIce(unsigned code, const std::shared_ptr<PeerToPeerLink>& link) {
            if (owner != nullptr) {
                owner->onIce(code, link);
            }
        }
        TeboCloudDeviceConnection* owner = nullptr;
        std::shared_ptr<IceConnectClient> client;
    };

    void onLogin(unsigned code, const std::shared_ptr<RelayLoginInfo>& info);
    void onIce(unsigned code, const std::shared_ptr<PeerToPeerLink>& link);
    void postCompletion(unsigned code);
    void complete(unsigned code);
    void dropLink();

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<CloudDeviceLoginSession> loginSession_;
    std::shared_ptr<IceConnectClientFactory> iceFactory_;
    std::shared_ptr<CloudDeviceClient> deviceClient_;
    std::shared_ptr<PeerToPeerLink> link_;
    IceState iceState_ = IceState::NoResult;
    bool inProgress_ = false;
    bool allowIce_;
    std::vector<PendingConnect> waiting_;
    std::shared_ptr<IceAttempt> ice_;
    AsyncHandle handle_;
    // Links dropped during this turn; they go on a later one, never inside their
    // own call-back.
    std::vector<std::shared_ptr<PeerToPeerLink>> retiredLinks_;
};

}  // namespace quorvel
