#pragma once

#include <memory>

namespace quorvel {

class WebRequest;

// Takes over a client request whose relay to the target failed before the target
// answered. Reactor thread only.
class RelayFailureHandler {
public:
    virtual ~RelayFailureHandler() = default;
    virtual void onRelayFailure(const std::shared_ptr<WebRequest>& request) = 0;
};

}  // namespace quorvel
