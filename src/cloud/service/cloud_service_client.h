#pragma once

#include <memory>
#include <string>

#include "cloud/service/service_login_info.h"
#include "http/client/web_service_client.h"
#include "http/message/uri.h"

namespace quorvel {

class HttpClient;
class HttpCloudServiceLoginSession;
class Reactor;

// The web-service client of the cloud service's HTTP API: its requests are
// CloudServiceRequests under the base URL (the service login URL). Reactor
// thread only, or under the reactor lock.
class CloudServiceClient : public WebServiceClient {
public:
    CloudServiceClient(std::shared_ptr<Reactor> reactor, std::shared_ptr<HttpClient> httpClient,
                       std::shared_ptr<HttpCloudServiceLoginSession> session, Uri baseUrl,
                       bool ensureLogin);

    // The base URL's host, without port.
    std::string host() override;
    std::shared_ptr<WebClientRequest> createRequest(StringSection method,
                                                    StringSection path) override;
    std::string apiPrefix() override { return "/api"; }
    // The current login info's fields; use them at once, the session may replace
    // its info later.
    const HeaderPairs& extraHeaders() override;

    void addSessionHeader(const std::string& name, const std::string& value);
    void setLoginToken(const std::string& token);
    const std::shared_ptr<HttpCloudServiceLoginSession>& session() const { return session_; }

private:
    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<HttpClient> httpClient_;
    std::shared_ptr<HttpCloudServiceLoginSession> session_;
    Uri baseUrl_;
    bool ensureLogin_;
};

}  // namespace quorvel
