#pragma once

#include <string>

#include "http/message/message_headers.h"

namespace quorvel {

// A request the HTTP server received. Reactor thread only.
class WebRequest {
public:
    virtual ~WebRequest() = default;
    // Method, target, version and fields.
    virtual MessageHeaders& headers() = 0;
};

// An answer the HTTP server sends itself: the head, then the body, when the head
// is valid.
struct WebResponseInfo {
    MessageHeaders headers;
    std::string body;
};

// A response the HTTP server is building. Reactor thread only.
class WebResponse {
public:
    virtual ~WebResponse() = default;
    virtual MessageHeaders& headers() = 0;

    // Adds "Cache-Control: no-cache" and "Pragma: no-cache" unless the response
    // already has a "Cache-Control" field, in which case nothing is added.
    void setNoCache();
};

}  // namespace quorvel
