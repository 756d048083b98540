#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace quorvel::testing {

// nginx on 127.0.0.1 as a reverse proxy in front of one web server, configured as
// a device's web server is put behind a proxy: WebSocket upgrades passed on
// (Upgrade and Connection forwarded, HTTP/1.1 upstream), response buffering and
// request buffering off, so that a kept-open GET and chunked POSTs stream through
// as they come. Its access log has one line per request: "$request $status".
class NginxWebProxy {
public:
    // Long-lived streams are not cut by the proxy within a test.
    static constexpr int kStreamTimeoutSeconds = 300;

    // Empty when nginx is not installed; throws when it does not come up.
    // `upstream` is "host:port" of plain http.
    static std::unique_ptr<NginxWebProxy> start(const std::string& upstream);
    ~NginxWebProxy();

    std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> accessLog() const;

private:
    NginxWebProxy() = default;

    TempDir directory_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace quorvel::testing
