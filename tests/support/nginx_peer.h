#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/peer_process.h"
#include "tests/support/temp_dir.h"

namespace quorvel::testing {

// nginx on 127.0.0.1 with its own temporary configuration. Its access log has one
// line per request: "$request $status $connection $connection_requests", so a test
// can prove which requests shared a connection. Locations:
//   /small      200 "hello" (Content-Length)
//   /nothing    204
//   /moved      301 to the relative "/small"
//   /file.txt   a static file of `fileBytes` bytes (HEAD, 304 with If-Modified-Since)
//   /chunked/text.txt  the same text rewritten on the fly, so it goes out chunked
//   /basic/     "basic ok\n" behind Basic authentication for bob / b0b-pass
class NginxPeer {
public:
    // Empty when nginx is not installed; throws when it does not come up. With a
    // certificate and key the same locations are also served over TLS.
    static std::unique_ptr<NginxPeer> start(uint64_t fileBytes = 3000,
                                            const std::string& tlsCert = "",
                                            const std::string& tlsKey = "");
    ~NginxPeer();

    std::string authority() const;
    int port() const { return port_; }
    // "localhost:port" of the TLS listener (the certificate's name).
    std::string tlsAuthority() const;
    // The access log lines written so far.
    std::vector<std::string> accessLog() const;
    // The file's bytes as served.
    std::string fileText() const;

private:
    NginxPeer() = default;

    TempDir directory_;
    int port_ = 0;
    int tlsPort_ = 0;
    uint64_t fileBytes_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace quorvel::testing
