#pragma once

#include <memory>

namespace quorvel {

class WebRequest;

// Receives the requests an HTTP server has read. Reactor thread only.
class WebRequestHandler {
public:
    virtual ~WebRequestHandler() = default;
    // True when the handler has taken the request and will answer it; false lets the
    // connection answer 404.
    virtual bool handleRequest(const std::shared_ptr<WebRequest>& request) = 0;
};

}  // namespace quorvel
