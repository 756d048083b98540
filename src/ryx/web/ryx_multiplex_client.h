#pragma once

#include <memory>
#include <string>

#include "ryx/connect/ryx_connect_client.h"

namespace quorvel {

// Hands out connect clients whose connections share one transport, one channel
// each. Reactor thread only.
class RyxMultiplexClient {
public:
    virtual ~RyxMultiplexClient() = default;
    virtual std::shared_ptr<RyxConnectClient> newConnectClient() = 0;
    // The last sweep found no live channel.
    virtual bool isIdle() = 0;
    virtual std::string targetName() = 0;
};

}  // namespace quorvel
