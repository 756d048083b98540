#pragma once

#include <memory>
#include <string>

#include "http/client/web_service_client.h"

namespace quorvel {

class HttpClient;

// A web service at one base URL ("http://host:port/"), reached through an
// HttpClient. Reactor thread only.
class BasicWebServiceClient : public WebServiceClient {
public:
    BasicWebServiceClient(std::shared_ptr<HttpClient> client, const std::string& baseUrl);

    std::string host() override;
    std::shared_ptr<WebClientRequest> createRequest(StringSection method,
                                                    StringSection relativeUrl) override;
    // "/api".
    std::string apiPrefix() override;
    // Always empty.
    const std::vector<std::pair<std::string, std::string>>& extraHeaders() override;

private:
    std::shared_ptr<HttpClient> client_;
    std::string baseUrl_;
};

}  // namespace quorvel
