#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/base/string_section.h"

namespace quorvel {

// One authentication scheme (Basic, Digest): turns a challenge into a session.
// Schemes keep no state; sessions hold it. Reactor thread.
class WebClientAuthScheme {
public:
    class AuthSession {
    public:
        virtual ~AuthSession() = default;
        // The "Authorization" value for one request; false when no credentials.
        virtual bool authorize(StringSection method, const std::string& url,
                               std::string& value) = 0;
        // Replaces `urls` with the absolute URLs this session covers.
        virtual void protectionSpace(std::vector<std::string>& urls) = 0;
    };

    virtual ~WebClientAuthScheme() = default;
    // `challenge` is one WWW-Authenticate (or Proxy-Authenticate) value for the
    // refused request to `url`. Empty when it is not for this scheme or unusable.
    virtual std::shared_ptr<AuthSession> createSession(const std::string& url,
                                                       StringSection challenge) = 0;
};

}  // namespace quorvel
