#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quorvel {

// Header fields in the order they are added to a request.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The client's standing with the cloud service, shared by every request that the
// service login authorizes.
struct ServiceLoginInfo {
    // The bearer token; empty means none.
    std::string token;
    // Added to every cloud service request: the "X-Session-ID" pair once known,
    // and the host's extra session headers.
    HeaderPairs headers;
};

}  // namespace quorvel
