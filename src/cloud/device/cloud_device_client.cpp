/*
 * Serves one device's web requests through its relay login. The host is read from the session on
 * each call, so it follows a new login, and every request shares that session and can log in by
 * itself when no login is held.
 */
#include "cloud/device/cloud_device_client.h"

#include "cloud/device/cloud_device_login_session.h"
#include "cloud/device/cloud_device_request.h"

namespace quorvel {

CloudDeviceClient::CloudDeviceClient(std::shared_ptr<Reactor> reactor,
                                     std::shared_ptr<HttpClient> httpClient,
                                     std::shared_ptr<CloudDeviceLoginSession> session)
    : reactor_(std::move(reactor)),
      httpClient_(std::move(httpClient)),
      session_(std::move(session)) {}

std::string CloudDeviceClient::host() {
    const auto info = session_->loginInfo();
    return info ? info->relayHost : std::string();
}

std::shared_ptr<WebClientRequest> CloudDeviceClient::createRequest(StringSection method,
                                                                   StringSection path) {
    return std::make_shared<CloudDeviceRequest>(reactor_, httpClient_, session_, method, path);
}

const std::vector<std::pair<std::string, std::string>>& CloudDeviceClient::extraHeaders() {
    // Returned by reference, so the empty list has to outlive the call.
    static const std::vector<std::pair<std::string, std::string>> kNone;
    return kNone;
}

}  // namespace quorvel
