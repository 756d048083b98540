#pragma once

#include <memory>
#include <string>

#include "http/client/web_service_client.h"

namespace quorvel {

class CloudDeviceLoginSession;
class HttpClient;
class Reactor;

// The web-service client of one device reached through its relay: its requests
// are CloudDeviceRequests, their paths used on the relay unchanged. Reactor thread
// only.
class CloudDeviceClient : public WebServiceClient {
public:
    CloudDeviceClient(std::shared_ptr<Reactor> reactor, std::shared_ptr<HttpClient> httpClient,
                      std::shared_ptr<CloudDeviceLoginSession> session);

    // The relay host of the current login; empty when not logged in.
    std::string host() override;
    std::shared_ptr<WebClientRequest> createRequest(StringSection method,
                                                    StringSection path) override;
    std::string apiPrefix() override { return "/apix"; }
    // Always empty: the relay's cookies come from the cookie store.
    const std::vector<std::pair<std::string, std::string>>& extraHeaders() override;

private:
    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<HttpClient> httpClient_;
    std::shared_ptr<CloudDeviceLoginSession> session_;
};

}  // namespace quorvel
