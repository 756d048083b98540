// Samples per second from socket bytes to a handler through SocketRyxConnection,
// against a bare loop on the same kind of socket that only walks the object
// lengths, measured in the same run; and the heap allocations per sample that the
// connection makes on the reactor thread in steady state.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/allocation_counter.h"
#include "bench/bench_ratio.h"
#include "bench/loopback_pumps.h"
#include "bench/reactor_loop.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/net/asio_listener.h"
#include "foundation/reactor/asio_reactor.h"
#include "ryx/connection/socket_ryx_connection.h"
#include "ryx/objects/ryx_object_types.h"
#include "ryx/objects/ryx_object_writer.h"

namespace {

using namespace quorvel;
using bench::check;

constexpr size_t kReadChunk = 64 * 1024;
// The bytes one write of the feeding thread hands the kernel at most.
constexpr size_t kWriteChunk = 256 * 1024;
// Rounds are sized by bytes, not by samples, so large and small payloads both move about 16 MiB.
constexpr uint64_t kRoundBytesTarget = 16ull << 20;

// One round's bytes: whole sample objects of `payload` bytes, written as the device
// writes them (header, then payload).
std::vector<uint8_t> sampleStream(size_t payload, uint64_t samples) {
    // Every object has the same size, so object i starts at i * objectBytes. The whole buffer is
    // filled first and only the headers are written over it.
    const size_t objectBytes = ryx::kSampleHeaderBytes + payload;
    std::vector<uint8_t> stream(objectBytes * samples, 0x5A);
    SampleInfo info;
    info.trackId = 1;
    info.clean = true;
    for (uint64_t i = 0; i < samples; ++i) {
        uint8_t* object = stream.data() + i * objectBytes;
        BigEndianWriter writer(object, object + ryx::kSampleHeaderBytes);
        // The product fits in 32 bits up to i = 1,431,655, far above the count of samples in a
        // round of 16 MiB with the payloads used here.
        info.sampleNumber = static_cast<uint32_t>(i * 3000);
        info.time = Time::fromSeconds(1700000000) + Duration::milliseconds(static_cast<int64_t>(i));
        check(ryx::writeSampleHeader(writer, info, 0, payload) == ryx::kSampleHeaderBytes,
              "sample header");
    }
    return stream;
}

// Connects a plain blocking socket to our listener and hands the accepted side to
// `onAccepted` on the reactor thread; the plain side is the feeding thread's.
class FedSocket {
public:
    // Waits for the reactor to accept, so it must run on another thread. Once it returns,
    // `onAccepted` has finished and what it set up can be used.
    FedSocket(bench::ReactorLoop& loop,
              std::function<void(std::shared_ptr<AsyncSocket>)> onAccepted)
        : loop_(loop), onAccepted_(std::move(onAccepted)) {
        const int port = bench::freeLoopbackPort();
        // The listener has to be listening before the connect below, and sync() makes sure of it.
        loop.sync([&] {
            listener_ = std::make_shared<AsioListener>(loop.reactor, inet::IPv4);
            listener_->bind(bench::loopback(port));
            listener_->listen(1);
            listener_->accept(makeDelegate<&FedSocket::onAccept>(this));
        });
        feeder_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        check(::connect(feeder_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0,
              "connect");
        check(accepted_.wait(), "accept");
    }
    // The listener is released on the reactor thread, where it was made, so the loop must still be
    // running.
    ~FedSocket() {
        ::close(feeder_);
        loop_.sync([&] { listener_.reset(); });
    }

    // Writes `stream` from another thread as fast as the socket takes it.
    std::thread feed(const std::vector<uint8_t>& stream) {
        // The thread uses `stream` and this object by reference, so the caller must join it before
        // either goes away. Both kinds of round do so before they return.
        return std::thread([this, &stream] {
            for (size_t sent = 0; sent < stream.size();) {
                const size_t count = std::min(kWriteChunk, stream.size() - sent);
                // May take fewer bytes than offered, so the loop moves on by the returned count.
                const ssize_t n = ::write(feeder_, stream.data() + sent, count);
                check(n > 0, "write");
                sent += static_cast<size_t>(n);
            }
        });
    }

private:
    void onAccept(const SocketAddress&, std::shared_ptr<AsyncSocket> socket, int error) {
        check(error == 0 && socket, "accepted socket");
        // The flag comes after the callback, because the constructor stops waiting as soon as it
        // is set.
        onAccepted_(std::move(socket));
        accepted_.set();
    }

    bench::ReactorLoop& loop_;
    std::function<void(std::shared_ptr<AsyncSocket>)> onAccepted_;
    std::shared_ptr<AsioListener> listener_;
    int feeder_ = -1;
    bench::DoneFlag accepted_;
};

// Takes every sample and says when a round's count is in.
class CountingHandler : public RyxHandler {
public:
    // Must run on the reactor thread between rounds, as left_ is changed there without a lock. The
    // flag is cleared so that the next wait does not end on the last round's result.
    void expect(uint64_t samples) {
        left_ = samples;
        done.reset();
    }
    void setUnblockCallback(const Delegate<void()>&) override {}
    // The sample pointer is dropped on return, so no sample is held from one call to the next.
    bool handleSample(MediaSamplePtr) override {
        if (--left_ == 0) {
            done.set();
        }
        return true;
    }
    void handleSampleAck(const ryx::SampleAck&) override {}
    void handleAudioInfoHeader(const ryx::TrackAudioInfo&) override {}
    void handleVideoInfoHeader(const ryx::TrackVideoInfo&) override {}
    void handleTrackHeader(const ryx::TrackDescription&) override {}
    void handleSectionHeader(const ryx::SectionHeader&) override {}
    void handleControlMessage(const ryx::ControlMessage&) override {}

    bench::DoneFlag done;

private:
    uint64_t left_ = 0;
};

// The reference: reads what is there into one 64 KiB buffer and walks the objects'
// length fields across reads, counting objects; no buffers, samples or handler.
class LengthWalker {
public:
    void start(std::shared_ptr<AsyncSocket> socket) {
        socket_ = std::move(socket);
        next();
    }
    // Call it on the reactor thread. A receive that completes afterwards finds no socket and does
    // not ask for more.
    void stop() { socket_.reset(); }
    void expect(uint64_t objects) {
        left_ = objects;
        done.reset();
    }
    bench::DoneFlag done;

private:
    // Called from start() and at the end of onReceived() only, so one receive is pending at a time
    // and buffer_ is not overwritten while walk() reads it.
    void next() {
        const MutableBuffer region{buffer_.data(), buffer_.size()};
        socket_->receive(&region, 1, false, makeDelegate<&LengthWalker::onReceived>(this));
    }
    // On an error, at the end of the stream or after stop(), no new receive is made and the loop
    // ends there.
    void onReceived(size_t bytes, int error, bool endOfStream) {
        if (error != 0 || endOfStream || !socket_) {
            return;
        }
        walk(buffer_.data(), bytes);
        next();
    }
    // Works in two states: with skip_ above zero it is inside a body, otherwise it is collecting a
    // header. The state is kept in members, so an object may be split between reads at any byte.
    void walk(const uint8_t* bytes, size_t count) {
        while (count > 0) {
            if (skip_ > 0) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(skip_, count));
                skip_ -= n;
                bytes += n;
                count -= n;
                continue;
            }
            // Taken one byte at a time, so a header cut off by the end of a read is completed from
            // the next one.
            header_[headerBytes_++] = *bytes++;
            --count;
            if (headerBytes_ == ryx::kObjectHeaderBytes) {
                headerBytes_ = 0;
                // Bytes 4 to 7 hold the object's length, high byte first, with the header
                // included. Bytes 0, 0, 1 and 44 give 256 + 44 = 300, and skip_ becomes 300 less
                // the header size.
                skip_ = ((uint64_t{header_[4]} << 24) | (uint64_t{header_[5]} << 16) |
                         (uint64_t{header_[6]} << 8) | header_[7]) -
                        ryx::kObjectHeaderBytes;
                // An object counts once its header is complete, so the flag may be set before the
                // last body has been read. The rest of that body is skipped through skip_ and does
                // not disturb the next round's count.
                if (--left_ == 0) {
                    done.set();
                }
            }
        }
    }

    std::shared_ptr<AsyncSocket> socket_;
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kReadChunk);
    uint8_t header_[ryx::kObjectHeaderBytes] = {};
    size_t headerBytes_ = 0;
    uint64_t skip_ = 0;
    uint64_t left_ = 0;
};

void samplesPerSecond(benchmark::State& state, size_t payload) {
    // A 64 KiB payload gives a little under 256 samples a round, and 200 bytes give fewer than
    // 83,886, since the header takes its share. The lower bound of one keeps a payload above the
    // target from giving an empty round.
    const uint64_t samplesPerRound =
        std::max<uint64_t>(1, kRoundBytesTarget / (ryx::kSampleHeaderBytes + payload));
    const std::vector<uint8_t> stream = sampleStream(payload, samplesPerRound);

    bench::ReactorLoop loop;
    // Counting is switched on for the thread that makes the call, so it is made on the reactor
    // thread. What the feeding and benchmark threads allocate stays out of the figure.
    loop.sync([] { quorvel::bench::countAllocationsOnThisThread(true); });
    auto buffers = std::make_shared<BufferPool>(1024);
    auto samples = std::make_shared<SamplePool>(buffers);
    // The connection keeps a plain pointer to the handler, so the handler is declared first and
    // outlives it.
    CountingHandler handler;
    std::shared_ptr<SocketRyxConnection> connection;
    FedSocket ours(loop, [&](std::shared_ptr<AsyncSocket> socket) {
        connection = std::make_shared<SocketRyxConnection>(std::move(socket), buffers, samples);
        connection->setHandler(&handler);
        connection->setErrorHandler([] {});
    });
    LengthWalker walker;
    FedSocket reference(
        loop, [&](std::shared_ptr<AsyncSocket> socket) { walker.start(std::move(socket)); });

    uint64_t oursAllocations = 0;
    uint64_t oursSamples = 0;
    const auto oursRound = [&] {
        loop.sync([&] { handler.expect(samplesPerRound); });
        // Read after expect() has run and again after the join, so the difference covers one round
        // of feeding.
        const uint64_t before = quorvel::bench::allocationCount();
        std::thread feeding = ours.feed(stream);
        check(handler.done.wait(), "samples through the connection");
        feeding.join();
        oursAllocations += quorvel::bench::allocationCount() - before;
        oursSamples += samplesPerRound;
    };
    const auto referenceRound = [&] {
        loop.sync([&] { walker.expect(samplesPerRound); });
        std::thread feeding = reference.feed(stream);
        check(walker.done.wait(), "objects through the bare loop");
        feeding.join();
    };

    // Warm the pools and the socket buffers, so that what is counted is steady state.
    oursRound();
    referenceRound();
    // Drops what the warm-up round added, so the result covers only the rounds run by
    // compareRates().
    oursAllocations = 0;
    oursSamples = 0;

    bench::compareRates(state, static_cast<int64_t>(samplesPerRound), oursRound, referenceRound);
    // For example, 5,000 allocations over 2,500 samples are reported as 2.
    state.counters["allocations_per_sample"] =
        static_cast<double>(oursAllocations) / static_cast<double>(oursSamples);

    // Both sockets are given up on the reactor thread while the handler, the walker and the loop
    // still exist. The feeding ends close later, when the FedSocket objects go.
    loop.sync([&] {
        connection.reset();
        walker.stop();
    });
}

void BM_RyxSocketVideoSamples(benchmark::State& state) {
    // With its header, such an object is larger than the bare loop's 64 KiB buffer, so it always
    // spans more than one read there.
    samplesPerSecond(state, 64 * 1024);
}
BENCHMARK(BM_RyxSocketVideoSamples)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RyxSocketAudioSamples(benchmark::State& state) {
    // Many of these objects fit in one read, so the work done for each object weighs more than
    // moving the bytes.
    samplesPerSecond(state, 200);
}
// Real time is used because the work is done on the reactor and feeding threads, while the
// benchmark's own thread mostly waits.
BENCHMARK(BM_RyxSocketAudioSamples)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
