#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/async_handle.h"
#include "foundation/base/time.h"
#include "foundation/reactor/reactor_timer.h"
#include "ryx/connect/ryx_connect_client.h"
#include "ryx/web/ryx_multiplex_client.h"
#include "ryx/web/ryx_transport.h"

namespace quorvel {

class BufferChainAllocator;
class GenericRyxConnection;
class Reactor;
class RyxBufferedTransport;
class SamplePool;

// Many streaming-protocol connections over one multiplexed transport. Each attempt
// of a channel connect client brings the transport up when needed and takes the
// lowest free channel number (1 to 255; channel 0 is never handed out). Received
// objects go to the connection of their channel; the loss of the transport fails
// every waiting attempt and every live connection and frees every number. Every
// kSweepInterval the numbers of connections that have gone are freed and, while
// another channel lives, their close is sent to the device.
//
// The connections keep the transport alive after the multiplexer and its clients
// are gone; the transport's handler is detached when the last of those goes, so it
// never calls into a freed state. Reactor thread only. Completions and error
// handlers may release the multiplexer, its clients and the connections from
// inside their calls.
class GenericRyxMultiplexClient : public RyxMultiplexClient {
public:
    static constexpr int kChannelCount = 256;
    static const Duration kSweepInterval;

    class TransportState;

    // One attempt at a time; each takes its own channel. Must be held by a shared
    // pointer when connect runs.
    class ChannelConnectClient : public RyxConnectClient,
                                 public std::enable_shared_from_this<ChannelConnectClient> {
    public:
        ChannelConnectClient(std::shared_ptr<Reactor> reactor,
                             std::shared_ptr<TransportState> transportState,
                             std::shared_ptr<BufferChainAllocator> allocator,
                             std::shared_ptr<SamplePool> samplePool, std::string name);

        // Throws std::logic_error "Connect client can only be used once until reset"
        // while an attempt is pending.
        void connect(const Completion& completion) override;
        std::string targetName() override { return name_; }
        // Leaves the waiting list and abandons the attempt: its completion is not
        // called.
        void reset() override;
        void disconnect() override {}
        void setServiceName(const std::string&) override {}

        // The shared transport's connect ended; the attempt completes on a later
        // reactor turn.
        void onTransportConnected(bool ok);

    private:
        void finish(bool ok);
        void deliver(const std::shared_ptr<RyxConnection>& connection);

        std::shared_ptr<Reactor> reactor_;
        std::shared_ptr<TransportState> transportState_;
        std::shared_ptr<BufferChainAllocator> allocator_;
        std::shared_ptr<SamplePool> samplePool_;
        std::shared_ptr<RyxTransport> transport_;
        std::string name_;
        Completion completion_;
        AsyncHandle token_;
    };

    // What the multiplexer and its connect clients share: the buffered transport,
    // the attempts waiting for its connect and the channel table.
    class TransportState : public RyxTransport::TransportHandler,
                           public std::enable_shared_from_this<TransportState> {
    public:
        struct Channel {
            bool inUse = false;
            std::weak_ptr<GenericRyxConnection> connection;
        };

        TransportState(std::shared_ptr<RyxBufferedTransport> transport, std::string name);
        ~TransportState() override;

        void dataReceived(uint32_t channel, BufferChainPtr object) override;
        void transportLost() override;
        // Starts the transport's connect; its result goes to every waiting attempt.
        void connectTransport();
        void onConnectResult(bool ok);

        // The lowest number whose connection is gone or was never made, now held by
        // `connection`; -1 when all 255 are live.
        int takeChannel(const std::shared_ptr<GenericRyxConnection>& connection);
        // Frees the numbers of gone connections; true when a channel lives.
        bool sweep();
        void addWaiting(const std::weak_ptr<ChannelConnectClient>& client);
        void removeWaiting(const ChannelConnectClient* client);

        // Whoever holds it keeps the connect relay too.
        const std::shared_ptr<RyxBufferedTransport>& transport() const { return transport_; }
        const std::string& name() const { return name_; }

    private:
        // What the transport's connect completion calls. A connect may end after
        // the multiplexer and its clients are gone while a connection still holds
        // the transport; the relay lives as long as the transport is held through
        // this state or a connection, and forgets the state when the state goes.
        struct ConnectRelay {
            void onResult(bool ok) {
                if (state != nullptr) {
                    state->onConnectResult(ok);
                }
            }
            TransportState* state = nullptr;
        };

        std::shared_ptr<ConnectRelay> relay_;
        std::shared_ptr<RyxBufferedTransport> transport_;
        std::vector<std::weak_ptr<ChannelConnectClient>> waiting_;
        std::array<Channel, kChannelCount> channels_;
        std::string name_;
    };

    GenericRyxMultiplexClient(std::shared_ptr<Reactor> reactor,
                              std::shared_ptr<RyxTransport> transport,
                              std::shared_ptr<BufferChainAllocator> allocator,
                              std::shared_ptr<SamplePool> samplePool);
    ~GenericRyxMultiplexClient() override;

    std::shared_ptr<RyxConnectClient> newConnectClient() override;
    bool isIdle() override { return idle_; }
    std::string targetName() override { return name_; }
    // What the sweep timer runs; public so that tests need not wait for it.
    void sweep();

private:
    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<BufferChainAllocator> allocator_;
    std::shared_ptr<SamplePool> samplePool_;
    std::shared_ptr<TransportState> transportState_;
    std::string name_;
    ReactorTimer sweepTimer_;
    bool idle_ = false;
};

}  // namespace quorvel
