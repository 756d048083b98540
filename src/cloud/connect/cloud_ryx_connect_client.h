#pragma once

#include <memory>
#include <string>

#include "foundation/base/async_handle.h"
#include "ryx/connect/ryx_connect_client.h"

namespace quorvel {

class BufferChainAllocator;
class CloudDeviceConnection;
class RandomSource;
class Reactor;
class SamplePool;

// Streaming-protocol connections to a device reached through the cloud: the device
// connection connects the device first, then the connection runs over the
// peer-to-peer link when one is up, or over a WebSocket through the relay (for a
// relayed session only when `allowRelayed`). Failure reaches the handler only as
// an empty connection, always on a later reactor turn. Reactor thread only.
class CloudRyxConnectClient : public RyxConnectClient {
public:
    // Ports of the device's services on a peer-to-peer link.
    static constexpr int kPtzPort = 8886;
    static constexpr int kStreamPort = 8887;
    static constexpr const char* kPtzServiceName = "ryxptz";

    CloudRyxConnectClient(std::shared_ptr<Reactor> reactor,
                          std::shared_ptr<BufferChainAllocator> allocator,
                          std::shared_ptr<SamplePool> samplePool,
                          std::shared_ptr<RandomSource> random,
                          std::shared_ptr<CloudDeviceConnection> connection, bool allowRelayed);
    ~CloudRyxConnectClient() override;
    CloudRyxConnectClient(const CloudRyxConnectClient&) = delete;
    CloudRyxConnectClient& operator=(const CloudRyxConnectClient&) = delete;

    // Replaces a handler stored before; may follow a delivery at once.
    void connect(const Completion& completion) override;
    // The device id.
    std::string targetName() override { return targetName_; }
    // Nothing to abandon: each connect makes a new inner client.
    void reset() override {}
    // A lost or failed connection: when the device is no longer logged in, the
    // device connection starts over at the next connect.
    void disconnect() override;
    void setServiceName(const std::string& name) override;

private:
    void onDeviceConnected(unsigned code);
    std::shared_ptr<RyxConnectClient> makeInnerClient();
    void deliver(const std::shared_ptr<RyxConnection>& connection);

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<BufferChainAllocator> allocator_;
    std::shared_ptr<SamplePool> samplePool_;
    std::shared_ptr<RandomSource> random_;
    std::shared_ptr<CloudDeviceConnection> connection_;
    std::string targetName_;
    Completion completion_;
    std::shared_ptr<RyxConnectClient> inner_;
    AsyncHandle handle_;
    bool allowRelayed_;
    std::string serviceName_;
};

}  // namespace quorvel
