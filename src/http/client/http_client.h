#pragma once

#include <memory>
#include <string>

#include "foundation/base/string_section.h"

namespace quorvel {

class WebClientRequest;

// Makes requests that share one connection pool, authenticator, cookie store and
// User-Agent. Reactor thread only (or under the reactor lock).
class HttpClient {
public:
    virtual ~HttpClient() = default;
    // createRequestVia with `authority` as the connect authority.
    virtual std::shared_ptr<WebClientRequest> createRequest(StringSection method,
                                                            StringSection scheme,
                                                            StringSection authority,
                                                            StringSection path) = 0;
    // `authority` goes into the URL, "Host" and cookie matching; the connection goes
    // to `connectAuthority`. `scheme` is "http", "https", "ws" or "wss"; `path` is
    // the request target. The request is returned unstarted.
    virtual std::shared_ptr<WebClientRequest> createRequestVia(StringSection method,
                                                               StringSection scheme,
                                                               StringSection authority,
                                                               StringSection connectAuthority,
                                                               StringSection path) = 0;
    virtual void storeSessionCookie(StringSection domain, StringSection name,
                                    StringSection value) = 0;
    virtual void setUserAgent(const std::string& userAgent) = 0;
    virtual std::string getUserAgent() = 0;
};

}  // namespace quorvel
