#pragma once

#include <memory>
#include <string>

#include "http/message/uri.h"

namespace quorvel {

class CloudClientFactory;
class CloudDeviceConnection;
class CloudServiceClient;
class NativeContext;
class RyxConnectClient;

// What one host cloud session owns natively. The service client holds the login
// session.
struct CloudSessionNatives {
    std::shared_ptr<CloudServiceClient> serviceClient;
    std::shared_ptr<CloudClientFactory> clientFactory;
};

// The host's login to the cloud service at `loginUrl`: with a token the session
// starts logged in (and checks the token first when `sessionId` is empty);
// without one, requests go out without login. An empty `stunServer` reaches every
// device through its relay. Under the reactor lock.
CloudSessionNatives makeCloudSession(const NativeContext& context, const Uri& loginUrl,
                                     const std::string& token, const std::string& sessionId,
                                     const std::string& stunServer);

// The connection to one device of one company (the tenant of its relay login).
// Throws std::invalid_argument "Tenant ID or device ID not supplied" when either is
// empty. Under the reactor lock.
std::shared_ptr<CloudDeviceConnection> makeCloudDeviceConnection(const NativeContext& context,
                                                                 const CloudSessionNatives& session,
                                                                 const std::string& deviceId,
                                                                 const std::string& companyId,
                                                                 bool allowIce);

// Sets the connection's peer-to-peer permission; a changed value disconnects it, so
// the next connect decides afresh (a running attempt ends Canceled). Connections of
// another kind are left alone. Under the reactor lock.
void setCloudAllowIce(CloudDeviceConnection& connection, bool allowIce);

// The streaming-protocol connect client of the cloud forms: over the device
// connection's peer-to-peer link when there is one, else through the relay.
std::shared_ptr<RyxConnectClient> makeCloudConnectClient(
    const NativeContext& context, std::shared_ptr<CloudDeviceConnection> connection);

}  // namespace quorvel
