#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"

namespace quorvel::testing {

// One request as our cloud service saw it.
struct CloudServiceRequestSeen {
    std::string method;
    std::string target;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    // The first field of that name (in any letter case); empty when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

// Our cloud service, relay and signalling service (tests/support/cloud_service.py)
// on a free loopback port over HTTPS with the test CA's "localhost" certificate.
// The service answers as "localhost", the relay it names as "127.0.0.1", both on
// the same port. Tests steer it with command(); used from one test thread.
class CloudServicePeer {
public:
    static constexpr const char* kUser = "operator";
    static constexpr const char* kPassword = "s3cret";

    // Empty when python3 is missing (check with TARVO_REQUIRE_PEER first); throws
    // std::runtime_error when the service does not come up.
    static std::unique_ptr<CloudServicePeer> start(const std::string& base = "");

    int port() const { return port_; }
    std::string serviceAuthority() const { return "localhost:" + std::to_string(port_); }
    std::string relayAuthority() const { return "127.0.0.1:" + std::to_string(port_); }
    // https://localhost:<port><base>
    std::string loginUrl() const;
    // Runs one command of the service's control language and waits until it holds.
    void command(const std::string& line);
    // Every request seen so far, in order.
    std::vector<CloudServiceRequestSeen> requests() const;
    // Those whose target starts with `prefix`.
    std::vector<CloudServiceRequestSeen> requestsTo(const std::string& prefix) const;

private:
    CloudServicePeer() = default;

    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
    std::string base_;
    int commands_ = 0;
};

}  // namespace quorvel::testing
