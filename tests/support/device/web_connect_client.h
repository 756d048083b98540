#pragma once

#include <memory>
#include <string>

#include "ryx/connect/ryx_connect_client.h"

namespace quorvel {
class AsioReactor;
class SamplePool;
}  // namespace quorvel

namespace quorvel::testing::device {

// How a test reaches the device's web side.
struct WebReach {
    // "host:port" of the web server (the device's own, or a proxy in front of it).
    std::string authority;
    bool secure = false;
    // PEM trust anchor for https; the system's anchors otherwise.
    std::string caFile;
};

// The engine's WebSocket connect client (long-poll when the upgrade is refused)
// over an HTTP client of its own with real connectors. Made and used on the
// reactor's thread.
std::shared_ptr<RyxConnectClient> makeWebConnectClient(const std::shared_ptr<AsioReactor>& reactor,
                                                       std::shared_ptr<SamplePool> samplePool,
                                                       const WebReach& reach);

}  // namespace quorvel::testing::device
