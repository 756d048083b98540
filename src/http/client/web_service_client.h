#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/base/string_section.h"

namespace quorvel {

class WebClientRequest;

// A client for one web service base URL. Reactor thread only.
class WebServiceClient {
public:
    virtual ~WebServiceClient() = default;
    // The base URL's host, without port.
    virtual std::string host() = 0;
    // An unstarted request for `relativeUrl` resolved against the base URL.
    virtual std::shared_ptr<WebClientRequest> createRequest(StringSection method,
                                                            StringSection relativeUrl) = 0;
    virtual std::string apiPrefix() = 0;
    // Fields a user of the service adds to its requests.
    virtual const std::vector<std::pair<std::string, std::string>>& extraHeaders() = 0;
};

}  // namespace quorvel
