#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/auth/web_client_auth_scheme.h"
#include "http/auth/web_client_authenticator.h"

namespace quorvel {

// Tries its schemes in the order added and remembers each session under the URLs
// it protects, keyed by authority, so later requests are authorized at once. A new
// challenge for a stored URL replaces that URL's session. Reactor thread; no lock.
class SchemeClientAuthenticator : public WebClientAuthenticator {
public:
    void addScheme(std::shared_ptr<WebClientAuthScheme> scheme);

    bool challenge(const std::string& url, StringSection challenge) override;
    bool authorize(StringSection method, const std::string& url, std::string& value) override;

    void addSession(const std::string& url,
                    std::shared_ptr<WebClientAuthScheme::AuthSession> session);
    // The first stored session, in insertion order, whose URL starts `url`.
    std::shared_ptr<WebClientAuthScheme::AuthSession> findSession(const std::string& url) const;

private:
    struct SessionInfo {
        std::string url;
        std::shared_ptr<WebClientAuthScheme::AuthSession> session;
    };

    std::vector<std::shared_ptr<WebClientAuthScheme>> schemes_;
    std::multimap<std::string, SessionInfo> sessions_;
};

}  // namespace quorvel
