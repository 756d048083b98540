#pragma once

#include <string>

#include "foundation/base/string_section.h"

namespace quorvel {

// What a client asks when a server refuses a request and before it sends one.
// Reactor thread.
class WebClientAuthenticator {
public:
    virtual ~WebClientAuthenticator() = default;
    // True when a session was made from `challenge` for the refused `url`.
    virtual bool challenge(const std::string& url, StringSection challenge) = 0;
    // True with the "Authorization" value for this request; false when no session
    // covers the URL or no credentials are available.
    virtual bool authorize(StringSection method, const std::string& url, std::string& value) = 0;
};

}  // namespace quorvel
