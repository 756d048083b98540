#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/peer_process.h"

namespace quorvel::testing {

// A real web server on 127.0.0.1 with its own temporary configuration, protecting
// /protected/ with HTTP Digest (MD5, qop=auth) for one user. The server and its
// directory go with the object.
class DigestHttpPeer {
public:
    struct Account {
        std::string user;
        std::string realm;
        std::string password;
    };

    // Empty when the server program is not installed; throws when it is but does
    // not come up.
    static std::unique_ptr<DigestHttpPeer> startApache(const Account& account);
    static std::unique_ptr<DigestHttpPeer> startLighttpd(const Account& account);
    ~DigestHttpPeer();

    // "http://127.0.0.1:<port>/protected/index.html"
    std::string protectedUrl() const;

private:
    DigestHttpPeer() = default;
    void prepare(const Account& account);
    void launch(const std::vector<std::string>& arguments, const std::string& name);

    std::filesystem::path directory_;
    uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace quorvel::testing
