/*
 * Builds the native objects behind a host's cloud session and wires them to the services of one
 * NativeContext. A session comes first: its service client carries the login, and its client
 * factory makes what a device connection needs. A device connection is then built from both, with
 * relay logins going through the service client and ICE clients coming from the factory. A connect
 * client is finally put on top of that connection. The permission for ICE can be changed later on
 * the finished connection.
 */
#include "bridge/cloud/cloud_session_natives.h"

#include <stdexcept>

#include "bridge/context/native_context.h"
#include "cloud/connect/cloud_ryx_connect_client.h"
#include "cloud/connection/cloud_client_factory.h"
#include "cloud/connection/tebo_cloud_device_connection.h"
#include "cloud/relay/http_relay_login_client.h"
#include "cloud/service/cloud_service_client.h"
#include "cloud/service/http_cloud_service_login_session.h"

namespace quorvel {

CloudSessionNatives makeCloudSession(const NativeContext& context, const Uri& loginUrl,
                                     const std::string& token, const std::string& sessionId,
                                     const std::string& stunServer) {
    // Decides three things that have to agree: whether the login session gets its data, what the
    // service client is told at construction, and whether it gets the token.
    const bool haveToken = !token.empty();
    auto login = std::make_shared<HttpCloudServiceLoginSession>(context.getReactor(),
                                                                context.getHttpClient(), loginUrl);
    if (haveToken) {
        // The session id is passed on even when empty, since an empty one has a meaning of its own
        // for the login.
        login->setLoginInfo(token, sessionId);
    }
    CloudSessionNatives natives;
    // Shares the `login` object made above, so the login data set there is what the service client
    // works with.
    natives.serviceClient = std::make_shared<CloudServiceClient>(
        context.getReactor(), context.getHttpClient(), login, loginUrl, haveToken);
    if (haveToken) {
        natives.serviceClient->setLoginToken(token);
    }
    natives.clientFactory = std::make_shared<CloudClientFactory>(
        context.getReactor(), context.getSocketFactory(), context.getHttpClient(),
        context.getAllocator(), context.getNameResolver(), context.getLocalNetworkInfo(),
        context.getRandomSource(), stunServer, loginUrl);
    return natives;
}

std::shared_ptr<CloudDeviceConnection> makeCloudDeviceConnection(const NativeContext& context,
                                                                 const CloudSessionNatives& session,
                                                                 const std::string& deviceId,
                                                                 const std::string& companyId,
                                                                 bool allowIce) {
    // The relay login would refuse them only at the first connect; the host hears
    // of it when it asks for the device.
    if (deviceId.empty() || companyId.empty()) {
        throw std::invalid_argument("Tenant ID or device ID not supplied");
    }
    // The company goes before the device here, the reverse of this function's own parameters. Both
    // are strings, so swapping them would still compile.
    auto relayLogins = std::make_shared<HttpRelayLoginClientFactory>(
        context.getReactor(), context.getHttpClient(), session.serviceClient, companyId, deviceId,
        Credentials{});
    // The factory supplies both routes, the relay login session and the ICE clients; `allowIce` is
    // only the starting value and can be changed through setCloudAllowIce.
    return std::make_shared<TeboCloudDeviceConnection>(
        context.getReactor(), context.getHttpClient(),
        session.clientFactory->createDeviceLoginSession(std::move(relayLogins)),
        session.clientFactory->getIceConnectClientFactory(), allowIce);
}

void setCloudAllowIce(CloudDeviceConnection& connection, bool allowIce) {
    // The pointer form of the cast gives null for another kind of connection, where the reference
    // form would throw.
    auto* tebo = dynamic_cast<TeboCloudDeviceConnection*>(&connection);
    if (tebo == nullptr) {
        return;
    }
    // Compared before the new value is stored; afterwards the two would always be equal. Going
    // from true to true disconnects nothing, while true to false does.
    const bool changed = tebo->getAllowIce() != allowIce;
    // Stored before the disconnect, so a connect that follows it already sees the new permission.
    tebo->setAllowIce(allowIce);
    if (changed) {
        tebo->disconnect();
    }
}

// The connection is taken by value and moved into the client, so a caller that still needs it
// passes a copy of its pointer.
std::shared_ptr<RyxConnectClient> makeCloudConnectClient(
    const NativeContext& context, std::shared_ptr<CloudDeviceConnection> connection) {
    return std::make_shared<CloudRyxConnectClient>(
        context.getReactor(), context.getAllocator(), context.getSamplePool(),
        context.getRandomSource(), std::move(connection), true);
}

}  // namespace quorvel
