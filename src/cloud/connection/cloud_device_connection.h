#pragma once

#include <memory>
#include <string>

#include "foundation/base/async_handle.h"
#include "foundation/base/delegate.h"

namespace quorvel {

class CloudDeviceLoginSession;
class PeerToPeerLink;
class WebServiceClient;

// How a cloud device is reached.
namespace cloudconn {
enum CloudConnectionType : int {
    None = 0,     // not logged in
    Local = 1,    // the relay session is local
    Relayed = 2,  // through the cloud relay
    PeerToPeer = 3,
};
}  // namespace cloudconn

// One device reached through the cloud: its relay login and, where allowed, a
// peer-to-peer link. Reactor thread only, or under the reactor lock.
class CloudDeviceConnection {
public:
    virtual ~CloudDeviceConnection() = default;
    // Starts or joins a connect attempt; the handler gets one clouderror code, on a
    // later reactor turn, and only while `owner` lives.
    virtual void connect(const AsyncHandle& owner, const Delegate<void(unsigned)>& handler) = 0;
    // Drops the link and the login; a running attempt ends with Canceled.
    virtual void disconnect() = 0;
    virtual cloudconn::CloudConnectionType connectionType() = 0;
    // The device's web requests through its relay.
    virtual std::shared_ptr<WebServiceClient> deviceClient() = 0;
    // The link when one is held, up and allowed; empty otherwise.
    virtual std::shared_ptr<PeerToPeerLink> peerToPeerLink() = 0;
    virtual std::shared_ptr<CloudDeviceLoginSession> loginSession() = 0;
    virtual std::string deviceId() = 0;
};

}  // namespace quorvel
