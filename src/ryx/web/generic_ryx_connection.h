#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/base/async_handle.h"
#include "foundation/base/delegate.h"
#include "foundation/buffers/buffer_chain_ptr.h"
#include "ryx/connection/ryx_connection.h"

namespace quorvel {

class BigEndianReader;
class BufferChainAllocator;
class Reactor;
class RyxBufferedTransport;
class SamplePool;

// The connection over one channel of a shared, multiplexed transport. The
// multiplexing client numbers it, hands it every object received on its channel
// and tells it when the transport is lost; it serialises what it is given to send
// into the shared queue.
//
// Received samples cannot be held back (the channel cannot be paused): one the
// handler refuses is lost. Sent samples go one at a time: while one is queued the
// next is refused, and every refusal is followed by exactly one call of the
// sender's unblock Delegate (posted to the reactor when nothing is in flight, for a
// refusal for want of a buffer). An object the transport can never carry throws
// to the sender of that object alone. Its destruction closes its channel on the
// transport. Reactor thread only; the error handler and the sender's unblock
// Delegate may release the connection from inside their call.
class GenericRyxConnection : public RyxConnection {
public:
    // What is copied of a received object for parsing; a larger non-sample object
    // is parsed from its first bytes only.
    static constexpr uint64_t kMaxParsedBytes = 512;

    GenericRyxConnection(std::shared_ptr<Reactor> reactor,
                         std::shared_ptr<RyxBufferedTransport> transport,
                         std::shared_ptr<BufferChainAllocator> allocator,
                         std::shared_ptr<SamplePool> samplePool);
    ~GenericRyxConnection() override;
    GenericRyxConnection(const GenericRyxConnection&) = delete;
    GenericRyxConnection& operator=(const GenericRyxConnection&) = delete;

    void setChannel(int channel) { channel_ = channel; }
    int channel() const { return channel_; }
    // One whole object received on this channel, handed over.
    void receiveObject(BufferChainPtr object);
    // Calls the error handler (once per loss of the transport).
    void onTransportLost();

    void setUnblockCallback(const Delegate<void()>& callback) override;
    bool handleSample(MediaSamplePtr sample) override;
    void handleSampleAck(const ryx::SampleAck& ack) override;
    void handleAudioInfoHeader(const ryx::TrackAudioInfo& info) override;
    void handleVideoInfoHeader(const ryx::TrackVideoInfo& info) override;
    void handleTrackHeader(const ryx::TrackDescription& track) override;
    void handleSectionHeader(const ryx::SectionHeader& section) override;
    void handleControlMessage(const ryx::ControlMessage& message) override;

    void setHandler(RyxHandler* handler) override { handler_ = handler; }
    void setErrorHandler(std::function<void()> handler) override {
        errorHandler_ = std::move(handler);
    }
    bool isConnected() override;
    bool isLocal() override;
    // As its transport says: a sender that cannot have its samples carried can
    // refuse at once instead of failing on the first sample.
    bool carriesSamples() override;
    SocketAddress remoteAddress() override { return SocketAddress(); }

private:
    template <typename Record>
    void sendObject(const Record& record);
    void receiveSample(BigEndianReader& reader, BufferChainPtr object);
    void onSampleSent(uint32_t channel, bool sent);
    void postUnblock();

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<RyxBufferedTransport> transport_;
    std::shared_ptr<BufferChainAllocator> allocator_;
    std::shared_ptr<SamplePool> samplePool_;
    int channel_ = -1;
    RyxHandler* handler_ = nullptr;
    std::function<void()> errorHandler_;
    Delegate<void()> unblockCallback_;
    bool sampleInFlight_ = false;
    bool sampleRefused_ = false;
    AsyncHandle token_;
};

}  // namespace quorvel
