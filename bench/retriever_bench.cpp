// Sixteen live streams of 1080p-sized video samples with their audio, each from a
// feeding thread over loopback TCP through a socket connection and a stream
// retriever into a counting sink, all on one reactor thread; against the socket
// connections alone into counting handlers on the same bytes, measured in the
// same run. Also the reactor thread's CPU per stream at the real-time rate of
// 25 pictures and 50 audio samples a second. The demultiplexer is not in the
// path: it had not landed when this was written.
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/bench_ratio.h"
#include "bench/loopback_pumps.h"
#include "bench/reactor_loop.h"
#include "clients/retriever/ryx_stream_retriever.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/net/asio_listener.h"
#include "ryx/connection/socket_ryx_connection.h"
#include "ryx/objects/ryx_object_types.h"
#include "ryx/objects/ryx_object_writer.h"

namespace {

using namespace quorvel;
using bench::check;

constexpr size_t kStreams = 16;
// A 1080p picture at a few Mbit/s, and 20 ms of G.711.
constexpr size_t kVideoBytes = 24 * 1024;
constexpr size_t kAudioBytes = 160;
// Per stream and round: two seconds of media.
constexpr uint64_t kPicturesPerRound = 50;
// Each picture brings one video and two audio samples, so a stream has 50 * 3 = 150 a round and
// sixteen streams have 2,400.
constexpr uint64_t kSamplesPerRound = kPicturesPerRound * 3;
constexpr double kRealTimeSamplesPerSecond = 75.0;
constexpr size_t kWriteChunk = 256 * 1024;

// The writer works in a 1024-byte scratch buffer and must return the length it wrote. Only that
// many bytes are appended, and a length of zero fails the check.
void append(std::vector<uint8_t>& stream, const std::function<size_t(BigEndianWriter&)>& write) {
    std::vector<uint8_t> object(1024);
    BigEndianWriter writer(object.data(), object.data() + object.size());
    const size_t length = write(writer);
    check(length > 0, "object");
    stream.insert(stream.end(), object.begin(), object.begin() + static_cast<ptrdiff_t>(length));
}

// Grows the stream by header and payload together, then writes the header over the front of the
// new space. The payload keeps the 0x5A filler, as its content is not looked at here.
void appendSample(std::vector<uint8_t>& stream, uint32_t track, Time time, bool clean,
                  size_t payload) {
    SampleInfo info;
    info.trackId = track;
    info.time = time;
    info.clean = clean;
    const size_t at = stream.size();
    stream.resize(at + ryx::kSampleHeaderBytes + payload, 0x5A);
    // The pointers are taken after the resize, which may have moved the vector's storage.
    BigEndianWriter writer(stream.data() + at, stream.data() + at + ryx::kSampleHeaderBytes);
    check(ryx::writeSampleHeader(writer, info, 0, payload) == ryx::kSampleHeaderBytes,
          "sample header");
}

// What a device sends before the samples of the retriever's first live start.
std::vector<uint8_t> streamHead() {
    // The order is the control response, the section header, then the two track headers. Tracks 1
    // and 2 must match the ids that roundOfSamples() gives its video and audio samples.
    std::vector<uint8_t> head;
    ryx::ControlMessage response;
    response.code = 1;
    response.kind = 1;
    response.sequence = 1;
    append(head, [&](BigEndianWriter& w) { return ryx::writeControlMessage(w, response); });
    ryx::SectionHeader section;
    section.cookie = 1;
    append(head, [&](BigEndianWriter& w) { return ryx::writeSectionHeader(w, section); });
    tkx::TrackHeader video;
    video.mediaType = mtype::Video;
    video.codecType = mtype::H264;
    video.clockRate = 90000;
    append(head, [&](BigEndianWriter& w) { return ryx::writeTrackHeader(w, 1, video); });
    tkx::TrackHeader audio;
    audio.mediaType = mtype::Audio;
    audio.codecType = mtype::G711;
    audio.clockRate = 8000;
    append(head, [&](BigEndianWriter& w) { return ryx::writeTrackHeader(w, 2, audio); });
    return head;
}

// One round of one stream: pictures with two audio samples each, a key picture a second.
std::vector<uint8_t> roundOfSamples() {
    std::vector<uint8_t> stream;
    const Time start = Time::fromSeconds(1'700'000'000);
    // Pictures are 40 ms apart, so the last one (i = 49) is at 1960 ms and its second audio sample
    // at 1980 ms. Pictures 0 and 25 are the clean ones. The same bytes are sent in every round, so
    // the sample times start over each time.
    for (uint64_t i = 0; i < kPicturesPerRound; ++i) {
        const Time at = start + Duration::milliseconds(static_cast<int64_t>(i * 40));
        appendSample(stream, 1, at, i % 25 == 0, kVideoBytes);
        appendSample(stream, 2, at, false, kAudioBytes);
        appendSample(stream, 2, at + Duration::milliseconds(20), false, kAudioBytes);
    }
    return stream;
}

// The clock is that of the calling thread, so a reading says something about the reactor only when
// it is taken on the reactor thread, as runRound() does through sync().
double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A device end: a plain blocking socket that writes rounds and reads and drops
// what the engine sends back (requests and acknowledgements).
class DeviceEnd {
public:
    // Blocks until the reactor has accepted the connection, so it must not be called on the
    // reactor thread. When it returns, `accepted` has already run there and whatever it stored is
    // in place.
    DeviceEnd(bench::ReactorLoop& loop, std::function<void(std::shared_ptr<AsyncSocket>)> accepted)
        : loop_(loop), accepted_(std::move(accepted)) {
        const int port = bench::freeLoopbackPort();
        // sync() returns only after the listener is listening, so the connect below cannot come
        // too early.
        loop.sync([&] {
            listener_ = std::make_shared<AsioListener>(loop.reactor, inet::IPv4);
            listener_->bind(bench::loopback(port));
            listener_->listen(1);
            listener_->accept(makeDelegate<&DeviceEnd::onAccept>(this));
        });
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        check(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0,
              "connect");
        check(acceptedFlag_.wait(), "accept");
        // Something has to read the engine's replies, or they would pile up in the socket buffers
        // while the rounds go on. The thread ends when read() returns zero or an error, which the
        // destructor brings about.
        drain_ = std::thread([this] {
            uint8_t sink[4096];
            while (::read(fd_, sink, sizeof sink) > 0) {
            }
        });
    }
    // The shutdown wakes the drain thread from its blocking read, so the join can finish. The
    // descriptor is closed only after that, so its number cannot be reused while the thread still
    // reads from it. The listener is released on the reactor thread, where it was made.
    ~DeviceEnd() {
        ::shutdown(fd_, SHUT_RDWR);
        drain_.join();
        ::close(fd_);
        loop_.sync([&] { listener_.reset(); });
    }
    // Blocks while the socket is full. The kernel may take less than was offered, so the position
    // moves on by what write() returned.
    void write(const std::vector<uint8_t>& bytes) {
        for (size_t sent = 0; sent < bytes.size();) {
            const ssize_t n =
                ::write(fd_, bytes.data() + sent, std::min(kWriteChunk, bytes.size() - sent));
            check(n > 0, "write");
            sent += static_cast<size_t>(n);
        }
    }

private:
    // Passes the socket on before setting the flag, so the constructor does not return with the
    // callback still to run.
    void onAccept(const SocketAddress&, std::shared_ptr<AsyncSocket> socket, int error) {
        check(error == 0 && socket, "accepted socket");
        accepted_(std::move(socket));
        acceptedFlag_.set();
    }

    // A reference, also used in the destructor, so the loop must outlive this object.
    bench::ReactorLoop& loop_;
    std::function<void(std::shared_ptr<AsyncSocket>)> accepted_;
    std::shared_ptr<AsioListener> listener_;
    int fd_ = -1;
    bench::DoneFlag acceptedFlag_;
    std::thread drain_;
};

// Hands a retriever the one connection it was made for, on the next turn.
class GivenConnectClient : public RyxConnectClient {
public:
    GivenConnectClient(std::shared_ptr<Reactor> reactor, std::shared_ptr<RyxConnection> connection)
        : reactor_(std::move(reactor)), connection_(std::move(connection)) {}
    void connect(const Completion& completion) override {
        // The completion is captured by copy, because the caller's reference may be gone by the
        // time the posted function runs. Posting also lets the caller finish its own connect step
        // before the result arrives.
        reactor_->post(handle_, [this, completion] { completion(connection_); });
    }
    std::string targetName() override { return "bench-device"; }
    void reset() override { handle_ = AsyncHandle(); }
    void disconnect() override {}
    void setServiceName(const std::string&) override {}

private:
    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<RyxConnection> connection_;
    AsyncHandle handle_;
};

// Counts samples across all streams and says when a round's are in.
class Counter {
public:
    // Call it on the reactor thread before any of the round's bytes are written. left_ is a plain
    // integer that count() changes on that thread, and a flag still set from the last round would
    // end the wait at once.
    void expect(uint64_t samples) {
        left_ = samples;
        done.reset();
    }
    // With 2,400 expected, the 2,400th call sets the flag. A sample beyond that would wrap left_
    // round to a huge value and not set the flag again.
    void count() {
        if (--left_ == 0) {
            done.set();
        }
    }
    // Set on the reactor thread and waited for on the benchmark thread.
    bench::DoneFlag done;

private:
    uint64_t left_ = 0;
};

class CountingSink {
public:
    // The callback holds a plain pointer to this object, so it must stay where it is. That is why
    // the benchmark keeps its sinks behind unique_ptr and not directly in the vector.
    explicit CountingSink(Counter& counter) : counter_(counter) {
        sink->setReadyCallback(makeDelegate<&CountingSink::onReady>(this));
    }
    std::shared_ptr<StreamPipelineSink> sink = std::make_shared<StreamPipelineSink>();

private:
    void onReady() {
        if (!sink->hasInput()) {
            return;
        }
        // Elements without a sample, such as stream headers, are discarded too but not counted.
        // Whether there is a sample is worked out before discard(), since `media` points into the
        // element.
        const auto* media = std::get_if<MediaStreamElement>(&sink->element());
        const bool sample = media != nullptr && media->sample;
        sink->discard();
        if (sample) {
            counter_.count();
        }
    }
    Counter& counter_;
};

class CountingHandler : public RyxHandler {
public:
    explicit CountingHandler(Counter& counter) : counter_(counter) {}
    // Not kept, as handleSample() below returns true for every sample and so never holds the
    // connection up.
    void setUnblockCallback(const Delegate<void()>&) override {}
    bool handleSample(MediaSamplePtr) override {
        counter_.count();
        return true;
    }
    void handleSampleAck(const ryx::SampleAck&) override {}
    void handleAudioInfoHeader(const ryx::TrackAudioInfo&) override {}
    void handleVideoInfoHeader(const ryx::TrackVideoInfo&) override {}
    void handleTrackHeader(const ryx::TrackDescription&) override {}
    void handleSectionHeader(const ryx::SectionHeader&) override {}
    void handleControlMessage(const ryx::ControlMessage&) override {}

private:
    Counter& counter_;
};

// Writes one round into every stream from its own thread, waits for the counter,
// and returns the reactor thread's CPU seconds the round took.
double runRound(bench::ReactorLoop& loop, std::vector<std::unique_ptr<DeviceEnd>>& ends,
                Counter& counter, const std::vector<uint8_t>& round) {
    double cpuBefore = 0;
    // Both steps belong on the reactor thread: the counter has no lock, and the CPU clock is per
    // thread. They are finished before a feeder starts, so no sample can arrive uncounted.
    loop.sync([&] {
        counter.expect(kSamplesPerRound * kStreams);
        cpuBefore = threadCpuSeconds();
    });
    // One thread for each stream, so that all sixteen are written at once and a full socket holds
    // up only its own stream.
    std::vector<std::thread> feeders;
    for (auto& end : ends) {
        feeders.emplace_back([&end, &round] { end->write(round); });
    }
    // The last sample can be counted before its feeder has returned from write(). The feeders are
    // still joined here, as they use `round` and `ends` by reference.
    check(counter.done.wait(), "a round of samples");
    for (auto& feeder : feeders) {
        feeder.join();
    }
    double cpuAfter = 0;
    loop.sync([&] { cpuAfter = threadCpuSeconds(); });
    return cpuAfter - cpuBefore;
}

void BM_SixteenLiveStreamsThroughRetrievers(benchmark::State& state) {
    const std::vector<uint8_t> head = streamHead();
    const std::vector<uint8_t> round = roundOfSamples();
    // Declared ahead of everything that runs on it, so it is destroyed after them. The device ends
    // need it still running, because their destructors call sync().
    bench::ReactorLoop loop;
    auto buffers = std::make_shared<BufferPool>(1024);
    auto samples = std::make_shared<SamplePool>(buffers);

    Counter oursCounter;
    std::vector<std::unique_ptr<CountingSink>> sinks;
    std::vector<std::shared_ptr<RyxStreamRetriever>> retrievers;
    std::vector<std::unique_ptr<DeviceEnd>> oursEnds;
    Counter referenceCounter;
    CountingHandler referenceHandler(referenceCounter);
    std::vector<std::shared_ptr<SocketRyxConnection>> referenceConnections;
    std::vector<std::unique_ptr<DeviceEnd>> referenceEnds;
    for (size_t i = 0; i < kStreams; ++i) {
        sinks.push_back(std::make_unique<CountingSink>(oursCounter));
        // Runs on the reactor thread inside the DeviceEnd constructor. sinks.back() is therefore
        // this stream's own sink, pushed just above, and the vectors need no lock because this
        // thread is waiting meanwhile.
        oursEnds.push_back(std::make_unique<DeviceEnd>(loop, [&](std::shared_ptr<AsyncSocket> s) {
            auto connection = std::make_shared<SocketRyxConnection>(std::move(s), buffers, samples);
            auto client = std::make_shared<GivenConnectClient>(loop.reactor, connection);
            auto retriever = std::make_shared<RyxStreamRetriever>(loop.reactor, client, "camera",
                                                                  "main", Uri("rtsp://bench/main"));
            // The sink is attached before the start, so there is somewhere for the first element
            // to go. The pipeline gets only a weak pointer; `sinks` keeps the sink alive.
            connectPipeline(retriever->source(),
                            std::weak_ptr<StreamPipelineSink>(sinks.back()->sink), loop.reactor);
            retriever->startLive();
            retrievers.push_back(retriever);
        }));
        referenceEnds.push_back(
            std::make_unique<DeviceEnd>(loop, [&](std::shared_ptr<AsyncSocket> s) {
                auto connection =
                    std::make_shared<SocketRyxConnection>(std::move(s), buffers, samples);
                connection->setHandler(&referenceHandler);
                connection->setErrorHandler([] {});
                referenceConnections.push_back(connection);
            }));
    }
    // Sent once, and only to the retrievers' streams. The rounds that follow carry nothing but
    // samples.
    for (auto& end : oursEnds) {
        end->write(head);
    }

    double oursCpu = 0;
    uint64_t oursRounds = 0;
    // compareRates() decides how often this runs, so CPU time and rounds are added up together.
    // The reference below drops its CPU figure.
    const auto ours = [&] {
        oursCpu += runRound(loop, oursEnds, oursCounter, round);
        ++oursRounds;
    };
    const auto reference = [&] { runRound(loop, referenceEnds, referenceCounter, round); };
    // Warm the pools and the socket buffers first.
    ours();
    reference();
    // The warm-up round has added to both totals, so they start again from zero.
    oursCpu = 0;
    oursRounds = 0;

    bench::compareRates(state, static_cast<int64_t>(kSamplesPerRound * kStreams), ours, reference);
    // For example, two rounds are 4,800 samples. If they took 0.048 s of CPU, that is 10
    // microseconds a sample, and 75 samples a second make 0.075 percent of a core for each stream.
    const double cpuPerSample =
        oursCpu / static_cast<double>(oursRounds * kSamplesPerRound * kStreams);
    state.counters["reactor_cpu_percent_per_stream"] =
        cpuPerSample * kRealTimeSamplesPerSecond * 100.0;

    // The connections and retrievers are let go on the thread that made them and runs their
    // callbacks, while the loop still runs and the sinks and handlers they report to still exist.
    loop.sync([&] {
        retrievers.clear();
        referenceConnections.clear();
    });
}
BENCHMARK(BM_SixteenLiveStreamsThroughRetrievers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
