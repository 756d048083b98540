#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "clients/retriever/ryx_stream_retriever.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/reactor/asio_reactor.h"
#include "ryx/objects/big_endian_reader.h"
#include "ryx/objects/ryx_dispatcher.h"
#include "ryx/objects/ryx_object_reader.h"
#include "ryx/objects/ryx_object_types.h"

using namespace quorvel;

namespace {

// What a connection parses of an object other than a sample.
constexpr size_t kMaxParsedBody = 512;
// Caps the allocation for a sample, whatever length its object claims.
constexpr size_t kMaxSampleBytes = 4096;

// Takes what the retriever sends and, like a socket connection, holds a refused
// sample until the retriever unblocks.
class FuzzConnection : public RyxConnection {
public:
    // Attaching a handler also registers for its unblock signal, which is what gets a held sample
    // offered again. Null detaches.
    void setHandler(RyxHandler* handler) override {
        handler_ = handler;
        if (handler_ != nullptr) {
            handler_->setUnblockCallback(makeDelegate<&FuzzConnection::onUnblocked>(this));
        }
    }
    void setErrorHandler(std::function<void()> handler) override { error_ = std::move(handler); }
    bool isConnected() override { return true; }
    bool isLocal() override { return true; }
    SocketAddress remoteAddress() override { return SocketAddress(); }
    void setUnblockCallback(const Delegate<void()>&) override {}
    bool handleSample(MediaSamplePtr) override { return true; }
    void handleSampleAck(const ryx::SampleAck&) override {}
    void handleAudioInfoHeader(const ryx::TrackAudioInfo&) override {}
    void handleVideoInfoHeader(const ryx::TrackVideoInfo&) override {}
    void handleTrackHeader(const ryx::TrackDescription&) override {}
    void handleSectionHeader(const ryx::SectionHeader&) override {}
    void handleControlMessage(const ryx::ControlMessage&) override {}

    RyxHandler* handler() const { return handler_; }
    bool holding() const { return static_cast<bool>(held_); }
    // At most one sample is held. While one is, further samples are dropped without reaching the
    // handler.
    void offer(MediaSamplePtr sample) {
        if (handler_ != nullptr && !held_ && !handler_->handleSample(sample)) {
            held_ = sample;
        }
    }
    void fail() {
        if (error_) {
            // Called through a copy, because the handler may replace error_ or release this
            // connection while it runs.
            const auto handler = error_;
            handler();
        }
    }

private:
    void onUnblocked() {
        // held_ is emptied before the retry, so an unblock signalled from inside handleSample
        // finds nothing to deliver a second time. If the sample is refused again, it goes back on
        // hold.
        if (held_ && handler_ != nullptr) {
            MediaSamplePtr again = std::move(held_);
            held_ = MediaSamplePtr();
            if (!handler_->handleSample(again)) {
                held_ = again;
            }
        }
    }

    RyxHandler* handler_ = nullptr;
    std::function<void()> error_;
    MediaSamplePtr held_;
};

class FuzzConnectClient : public RyxConnectClient {
public:
    // Only remembers the completion; the connection is delivered when the harness calls complete.
    void connect(const Completion& completion) override { completion_ = completion; }
    std::string targetName() override { return "fuzz"; }
    void reset() override { completion_ = Completion(); }
    void disconnect() override {}
    void setServiceName(const std::string&) override {}
    // Does nothing unless a connect is pending. The stored completion is cleared before the call,
    // so a new connect made from inside it is kept and not wiped.
    void complete(const std::shared_ptr<RyxConnection>& connection) {
        if (completion_) {
            const Completion completion = completion_;
            completion_ = Completion();
            completion(connection);
        }
    }

private:
    Completion completion_;
};

// A pipeline end that takes elements, or holds one while told to.
class FuzzSink {
public:
    // The sink is already built here, although it is declared further down: member initializers
    // run before the constructor's body.
    FuzzSink() { sink->setReadyCallback(makeDelegate<&FuzzSink::onReady>(this)); }
    void toggle() {
        holding = !holding;
        // An element that arrived during the hold was left in place by onReady, so it has to be
        // discarded here for the pipeline to move on.
        if (!holding && sink->hasInput()) {
            sink->discard();
        }
    }
    std::shared_ptr<StreamPipelineSink> sink = std::make_shared<StreamPipelineSink>();
    bool holding = false;

private:
    void onReady() {
        if (!holding && sink->hasInput()) {
            sink->discard();
        }
    }
};

// Members are built in the order they are declared, which matters for the sample pool, as it takes
// the buffer pool.
struct Harness {
    std::shared_ptr<AsioReactor> reactor = std::make_shared<AsioReactor>();
    std::shared_ptr<BufferPool> buffers = std::make_shared<BufferPool>(1024);
    std::shared_ptr<SamplePool> samples = std::make_shared<SamplePool>(buffers);
    std::shared_ptr<FuzzConnectClient> client = std::make_shared<FuzzConnectClient>();
    std::shared_ptr<FuzzConnection> connection = std::make_shared<FuzzConnection>();
    FuzzSink sink;
    std::shared_ptr<RyxStreamRetriever> retriever;

    Harness() {
        RetrieverSettings settings;
        // 64 KiB is sixteen samples of the largest size made here, so a short input can reach the
        // cache limit.
        settings.gopCacheMaxBytes = 64 * 1024;
        retriever = std::make_shared<RyxStreamRetriever>(reactor, client, "camera-1", "main",
                                                         Uri("rtsp://cam/main"), settings);
        // The pipeline is joined before the start, and the start comes before complete, which has
        // an effect only once a connect has been requested.
        connectPipeline(retriever->source(), std::weak_ptr<StreamPipelineSink>(sink.sink), reactor);
        retriever->startLive();
        client->complete(connection);
        runPosted();
    }
    ~Harness() {
        // The retriever goes first, then what is already posted gets to run while the reactor, the
        // connection and the sink still exist.
        retriever.reset();
        runPosted();
    }
    void runPosted() {
        // Once a poll has run out of work the context counts as stopped, and another poll would
        // return at once without this restart. poll runs what is ready and does not wait for
        // timers.
        reactor->ioContext().restart();
        reactor->ioContext().poll();
    }
    void sample(const uint8_t* body, size_t length) {
        BigEndianReader reader(body, body + length);
        ryx::SampleHeader header;
        if (!ryx::readSampleHeader(reader, header)) {
            return;
        }
        // The payload's bytes do not matter here, only that there are some.
        const size_t payload = std::clamp<size_t>(length, 1, kMaxSampleBytes);
        // The payload size follows the body's length within limits: 10 bytes stay 10, 9000 become
        // 4096.
        MediaSamplePtr made =
            samples->allocateSample(static_cast<uint32_t>(header.trackId), payload);
        made->info.time = header.time;
        made->info.clean = header.clean;
        connection->offer(made);
    }
    // Objects the protocol does not know stand for what the engine's side does.
    void command(uint8_t what) {
        // The remainder picks the action while the whole byte stays available as an argument: 8
        // selects case 2 and starts 8 seconds past the base time.
        switch (what % 6) {
            case 0:
                sink.toggle();
                break;
            case 1:
                runPosted();
                break;
            case 2:
                retriever->start(Time::fromSeconds(1'700'000'000 + what), dir::Forwards);
                break;
            case 3:
                // A byte that lands here is at least 3, so the interval is never zero.
                retriever->startIFrames(Time::fromSeconds(1'700'000'000), dir::Backwards,
                                        Duration::seconds(what));
                break;
            case 4:
                retriever->startLive();
                break;
            case 5:
                // The loss is reported on the old connection before the new one takes its place.
                // The new one reaches the retriever only if it has asked to connect again by then.
                connection->fail();
                connection = std::make_shared<FuzzConnection>();
                client->complete(connection);
                break;
        }
    }
};

}  // namespace

// Input: a byte stream of objects framed as on the wire, delivered to one
// retriever through its handler; "noop" bodies and unknown types drive the
// pipeline, the start operations and a connection loss.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Harness harness;
    const uint8_t* cursor = data;
    const uint8_t* const end = data + size;
    while (end - cursor >= static_cast<ptrdiff_t>(ryx::kObjectHeaderBytes)) {
        BigEndianReader headerReader(cursor, end);
        ryx::ObjectHeader header;
        // The length includes the header, so a smaller value would wrap around in the subtraction
        // below. Without a usable length the next object cannot be found, so the input ends here.
        if (!ryx::readObjectHeader(headerReader, header) ||
            header.length < ryx::kObjectHeaderBytes) {
            break;
        }
        const uint8_t* const body = cursor + ryx::kObjectHeaderBytes;
        // A body that claims more than the input holds is cut: 100 bytes announced with 40 left
        // gives 40, and the loop then ends.
        const size_t bodyLength = std::min<size_t>(header.length - ryx::kObjectHeaderBytes,
                                                   static_cast<size_t>(end - body));
        if (header.type == ryx::objecttype::kSample) {
            harness.sample(body, bodyLength);
        } else {
            // Parsing sees at most kMaxParsedBody bytes, but the cursor below still skips the
            // whole body, so framing does not depend on how much was parsed.
            BigEndianReader reader(body, body + std::min(bodyLength, kMaxParsedBody));
            if (!ryx::dispatchObjectOfType(header.type, reader, *harness.retriever)) {
                harness.command(bodyLength > 0 ? body[0] : 0);
            }
        }
        // Even an empty body moves the cursor on by a header, so the loop always ends.
        cursor = body + bodyLength;
    }
    return 0;
}
