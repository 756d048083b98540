#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/base/buffer_regions.h"
#include "foundation/buffers/buffer_chain.h"
#include "foundation/buffers/buffer_chain_ptr.h"
#include "foundation/buffers/media_sample.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/net/async_socket.h"
#include "ryx/connection/ryx_connection.h"

namespace quorvel {

// The streaming-protocol connection framed directly on one connected stream socket
// (TCP, TLS, a WebSocket adapted to a socket, a stream over a peer-to-peer link).
// It starts reading at construction. Reads fill a receive buffer of
// kReceiveBufferBytes as far as the socket has bytes, and every whole object in it
// is parsed there (bodies of at most kMaxBodyBytes) and handed to the handler before
// the next read; a sample's payload is copied from it into a pooled sample, and
// what the buffer does not yet hold of a payload is read straight into the sample. Outgoing objects
// are serialised into chains and written in order from the send queue; one write
// gathers the objects waiting at its start, up to kMaxWriteBytes (an object larger
// than that goes alone), so a stream of small objects costs few system calls.
//
// Flow control: a handler that refuses a received sample is offered that same
// sample again after it calls the unblock Delegate given to it by setHandler, and
// nothing else reaches it (the socket is not read; what is buffered waits) until it
// takes it. A sender
// gets one sample in flight; a second handleSample is refused, and the sender's
// unblock Delegate runs once when the first sample's payload has been written.
//
// Any failure (receive or write error, the peer's close, a malformed or oversized
// object, no sample buffer) cancels the socket, drops what is queued and held, and
// calls the error handler once; every later send throws std::logic_error
// "Connection has been reset". Destruction cancels the socket without calling the
// error handler. Reactor thread only; the socket's completions, the unblock
// Delegate and every callback run there. The handler, the error handler and the
// sender's unblock Delegate may release the connection from inside their call.
class SocketRyxConnection : public RyxConnection {
public:
    static constexpr uint64_t kObjectHeaderBytes = 8;
    static constexpr uint64_t kSampleHeaderBytes = 36;
    // The largest non-sample body read; a larger object fails the connection.
    static constexpr uint64_t kMaxBodyBytes = 512;
    // What one read may bring in ahead of the object being parsed: many small
    // objects per read, and room for the largest header and body.
    static constexpr uint64_t kReceiveBufferBytes = 64 * 1024;
    // The default bound on a received sample's payload (its object length less the
    // 8-byte header): room for the largest compressed video frame a device sends.
    static constexpr uint64_t kDefaultMaxSampleBytes = uint64_t{8} << 20;
    // Objects waiting behind the one being written. A peer that stops reading
    // fills the queue; past this the connection gives up on the peer.
    static constexpr uint64_t kMaxQueuedObjects = 4096;
    // The most one gathered write takes from the queue, unless its first object
    // alone is larger.
    static constexpr uint64_t kMaxWriteBytes = 256 * 1024;

    enum class ReceiveState {
        // The 8-byte object header is awaited.
        ObjectHeader,
        // A non-sample body is awaited in the receive buffer.
        Body,
        // A sample's header rest and payload are being filled into a pooled sample.
        SampleData,
        // The handler refused the received sample; nothing is read until it unblocks.
        HeldSample,
        // Terminal: the connection has been reset.
        Failed,
    };

    // `samplePool` may be empty: the connection then cannot receive samples, and a
    // received sample fails it.
    SocketRyxConnection(std::shared_ptr<AsyncSocket> socket,
                        std::shared_ptr<BufferChainAllocator> allocator,
                        std::shared_ptr<SamplePool> samplePool);
    ~SocketRyxConnection() override;
    SocketRyxConnection(const SocketRyxConnection&) = delete;
    SocketRyxConnection& operator=(const SocketRyxConnection&) = delete;

    // Received samples whose payload is larger fail the connection before anything
    // is allocated for them. Takes effect from the next object header.
    void setMaxSampleBytes(uint64_t bytes) { maxSampleBytes_ = bytes; }
    uint64_t maxSampleBytes() const { return maxSampleBytes_; }
    ReceiveState receiveState() const { return receive_.state; }
    static const char* nameOf(ReceiveState state);

    // Sending. Each throws std::logic_error "Connection has been reset" once the
    // connection has failed, and std::runtime_error (nothing queued, a WARNING
    // logged) for an object that cannot be framed or, for a non-sample object, when
    // the allocator has no buffer: "Failed to serialize message" for one too large
    // for the codec, and for a sample whose payload does not fit the 32-bit length.
    // A full send queue fails the connection.
    void setUnblockCallback(const Delegate<void()>& callback) override;
    bool handleSample(MediaSamplePtr sample) override;
    void handleSampleAck(const ryx::SampleAck& ack) override;
    void handleAudioInfoHeader(const ryx::TrackAudioInfo& info) override;
    void handleVideoInfoHeader(const ryx::TrackVideoInfo& info) override;
    void handleTrackHeader(const ryx::TrackDescription& track) override;
    void handleSectionHeader(const ryx::SectionHeader& section) override;
    void handleControlMessage(const ryx::ControlMessage& message) override;

    void setHandler(RyxHandler* handler) override;
    void setErrorHandler(std::function<void()> handler) override;
    bool isConnected() override;
    bool isLocal() override { return local_; }
    SocketAddress remoteAddress() override;

private:
    class LifeGuard;

    // What the socket reads into and writes from. Shared so that a socket that
    // outlives this connection keeps them until it can no longer touch them.
    struct IoBuffers {
        std::array<uint8_t, kReceiveBufferBytes> received{};
        std::array<uint8_t, kSampleHeaderBytes> sampleHeader{};
    };
    static_assert(kReceiveBufferBytes >= kObjectHeaderBytes + kMaxBodyBytes,
                  "a whole header and body fit the receive buffer");

    // One queued write: a serialised object, the in-flight sample's header (in
    // IoBuffers::sampleHeader) or its payload.
    enum class EntryKind { Object, SampleHeader, SampleData };
    struct Entry {
        EntryKind kind = EntryKind::Object;
        BufferChainPtr chain;
        // The write that completes the sample in flight.
        bool endsSample = false;
    };

    // The object being received, replaced as a whole when the next header is read.
    struct Receive {
        ReceiveState state = ReceiveState::ObjectHeader;
        uint32_t type = 0;
        uint64_t length = 0;
        // The body's or the sample data's bytes.
        uint64_t wanted = 0;
        // The sample data's bytes already in the sample.
        uint64_t filled = 0;
        MediaSamplePtr sample;
    };

    // Bytes that outlive a reset or the destruction while the socket lives.
    struct Leftovers {
        std::shared_ptr<IoBuffers> buffers;
        std::vector<BufferChainPtr> written;
        MediaSamplePtr sample;
    };

    // Receiving: drive is the one driver, run after each read and each unblock; it
    // steps while the buffered bytes complete a state, then reads. Each step says
    // whether to go on.
    void drive();
    bool hasBytesForState();
    void startRead();
    void onReceived(size_t bytes, int error, bool endOfStream);
    uint64_t buffered() const { return bufferEnd_ - bufferStart_; }
    const uint8_t* bufferedBytes() const { return buffers_->received.data() + bufferStart_; }
    void fillSampleFromBuffer();
    bool stepObjectHeader();
    bool stepBody();
    bool stepSampleData();
    bool startSample();
    bool deliverHeldSample();
    void dispatchBody(const uint8_t* body);
    void onHandlerUnblocked();

    // Sending.
    void throwIfReset() const;
    template <typename Record>
    void sendObject(const Record& record);
    void enqueue(Entry entry);
    void startWrite();
    uint64_t entryBytes(const Entry& entry) const;
    void appendWriteBuffers(const Entry& entry);
    void onWritten(size_t bytes, int error);

    void fail();
    // Cancels the socket's operations, leaving it what they may still touch (the
    // buffers, the chain being written, the sample being read into), and drops the
    // rest of the queue and the held sample.
    void releaseIo();

    std::shared_ptr<AsyncSocket> socket_;
    std::shared_ptr<SamplePool> samplePool_;
    std::shared_ptr<BufferChainAllocator> allocator_;
    RyxHandler* handler_ = nullptr;
    std::function<void()> errorHandler_;
    Delegate<void()> senderUnblock_;
    bool local_ = false;
    uint64_t maxSampleBytes_ = kDefaultMaxSampleBytes;
    // Shared with the LifeGuards held across calls out; marked by the destructor.
    struct Liveness {
        uint32_t holders = 1;
        bool destroyed = false;
    };
    // Marks it and gives up the connection's hold, also when a constructor throws.
    struct LivenessRelease {
        void operator()(Liveness* liveness) const noexcept;
    };
    std::unique_ptr<Liveness, LivenessRelease> liveness_;

    std::shared_ptr<IoBuffers> buffers_;
    // The received bytes not yet parsed: [bufferStart_, bufferEnd_) of received.
    uint64_t bufferStart_ = 0;
    uint64_t bufferEnd_ = 0;
    Receive receive_;

    std::deque<Entry> queue_;
    std::vector<ConstBuffer> writeBuffers_;
    // The entries at the queue's front that the write in flight carries, and their bytes.
    size_t writingEntries_ = 0;
    uint64_t writingBytes_ = 0;
    std::vector<MutableBuffer> readBuffers_;
    bool sampleInFlight_ = false;
    bool sampleRefused_ = false;
};

}  // namespace quorvel
