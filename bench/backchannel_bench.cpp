// The audio back channel: how long a host thread's send takes (p50 and p99, with
// the reactor lock), against a bare post of the same block to the reactor; and
// the audio bytes per second one reactor thread carries to 16 cameras, against a
// bare loop on the same reactor that sends the same bytes to 16 plain sockets.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/bench_ratio.h"
#include "bench/loopback_pumps.h"
#include "bench/reactor_loop.h"
#include "clients/backchannel/ryx_audio_streamer.h"
#include "clients/pipeline/passthrough_transformer.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/net/asio_socket_factory.h"
#include "foundation/reactor/scoped_reactor_lock.h"
#include "ryx/connect/socket_ryx_connect_client.h"
#include "tests/support/device/device_objects.h"
#include "tests/support/device/object_framer.h"

namespace {

using namespace quorvel;
using bench::check;
using testing::device::Bytes;

constexpr size_t kCameras = 16;
constexpr size_t kBlockBytes = 1600;  // 200 ms of G.711
// At 1600 bytes a block this is 409,600 bytes for each camera in a round, and 6,553,600 over the
// 16.
constexpr uint64_t kBlocksPerCamera = 256;
// Blocks a camera's streamer may hold before the feeding thread waits for it, so
// that the bounded queue never drops what the benchmark counts.
constexpr size_t kFeedWindow = 32;

// Plain loopback peers, each on its own thread: in Ryx mode it answers every
// StartBackchannel with success and counts sample payload bytes; in raw mode it
// counts every byte.
class DrainPeers {
public:
    // The address keeps port 0, so the kernel picks a free port, and getsockname reads it back for
    // port(). Listening starts before the acceptor thread does, so a client may connect as soon as
    // the constructor returns. The acceptor takes exactly `count` connections and then ends.
    DrainPeers(size_t count, bool ryx) : ryx_(ryx) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        check(::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0, "bind");
        check(::listen(listener_, static_cast<int>(count)) == 0, "listen");
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this, count] {
            for (size_t i = 0; i < count; ++i) {
                const int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0) {
                    return;
                }
                readers_.emplace_back([this, fd] { drain(fd); });
            }
        });
    }
    ~DrainPeers() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        // Shutting the listener down wakes an accept that is still waiting. The acceptor is joined
        // before the loop below because it is the thread that appends to readers_; walking the
        // vector earlier would race with it.
        acceptor_.join();
        stopping_ = true;
        for (std::thread& reader : readers_) {
            reader.join();
        }
    }

    int port() const { return port_; }
    uint64_t bytes() const { return bytes_.load(std::memory_order_acquire); }
    // The total is cumulative since construction, as bytes_ is never reset, so a caller passes the
    // sum over its rounds so far. Returns false after 120 seconds instead of hanging the
    // benchmark.
    bool waitForBytes(uint64_t total) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (bytes() < total) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }

private:
    void drain(int fd) {
        // The 20 ms receive timeout lets an idle reader come back to the loop condition and notice
        // stopping_. Without it a silent connection would hold up the join in the destructor.
        timeval wait{0, 20000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        // One framer per connection, kept across reads, because TCP may split an object over two
        // reads or deliver several in one.
        testing::device::ObjectFramer framer;
        std::vector<uint8_t> buffer(64 * 1024);
        while (!stopping_) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n == 0) {
                break;
            }
            if (n < 0) {
                continue;
            }
            // Raw mode has no objects to parse and counts whatever arrives, which keeps the
            // reference side's receiving cost low.
            if (!ryx_) {
                bytes_.fetch_add(static_cast<uint64_t>(n), std::memory_order_release);
                continue;
            }
            std::vector<Bytes> objects;
            check(framer.feed(buffer.data(), static_cast<size_t>(n), objects), "framing");
            for (const Bytes& object : objects) {
                take(fd, object);
            }
        }
        ::close(fd);
    }
    void take(int fd, const Bytes& object) {
        const std::string tag = testing::device::tagOf(object);
        if (tag == "smpl") {
            // The sample header counts the object header in.
            bytes_.fetch_add(object.size() - testing::device::kSampleHeaderLength,
                             std::memory_order_release);
            return;
        }
        const auto control = testing::device::decodeControl(object);
        if (tag != "ctrl" || !control || control->code != testing::device::kStartBackchannel) {
            return;
        }
        // The response starts as a copy of the request, so everything but the kind and the
        // parameters goes back as it came.
        testing::device::Control response = *control;
        response.kind = testing::device::kResponse;
        response.parameters = {{"content", "[]"}};
        const Bytes answer = testing::device::encode(response);
        // The answer has to leave in a single send, and a short write fails the check.
        // MSG_NOSIGNAL turns a closed connection into a failed check too, where SIGPIPE would end
        // the process.
        check(::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(answer.size()),
              "answer");
    }

    bool ryx_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    // Sample payload in Ryx mode, everything received in raw mode; all reader threads add to it.
    std::atomic<uint64_t> bytes_{0};
    std::thread acceptor_;
    std::vector<std::thread> readers_;
};

// `count` streamers on one reactor, each to its own connection of `peers`, all
// accepted before it returns.
struct Streamers {
    // The streamers are created and started inside loop.sync, but the wait for acceptance stays
    // outside it, polling the atomic that the started callbacks raise. Those callbacks capture
    // this, so the object has to stay in place while its streamers live.
    Streamers(bench::ReactorLoop& loop, DrainPeers& peers, size_t count) : loop_(loop) {
        loop.sync([&] {
            auto factory = std::make_shared<AsioSocketFactory>(loop.reactor);
            for (size_t i = 0; i < count; ++i) {
                auto streamer = std::make_unique<RyxAudioStreamer>(
                    loop.reactor,
                    std::make_shared<SocketRyxConnectClient>(
                        loop.reactor, factory, samples,
                        SocketAddress(inet::IPv4, inet::Loopback, peers.port())),
                    std::make_shared<PassthroughTransformer>(),
                    std::vector<BackchannelRequest>{{"cam" + std::to_string(i), nullptr}});
                streamer->setStartedCallback([this] { started.fetch_add(1); });
                streamer->start();
                all.push_back(std::move(streamer));
                sent.push_back(0);
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (started.load() < count) {
            check(std::chrono::steady_clock::now() < deadline, "back channels accepted");
            std::this_thread::yield();
        }
    }
    ~Streamers() {
        // The streamers are destroyed through the loop while `started` and the sample pool still
        // exist, since the members go only after this body ends.
        loop_.sync([&] { all.clear(); });
    }

    // One block from the calling (host) thread under the reactor lock, as the host
    // bridge sends; the first block of each streamer carries its description.
    void send(size_t index, const std::string& payload) {
        // The lock covers the whole send, from sample allocation to the streamer's queue, so the
        // latency benchmark's timings include waiting for it.
        ScopedReactorLock lock(loop_.reactor);
        MediaStreamElement element;
        element.sample = samples->allocateSample(0, payload.size());
        size_t copied = 0;
        // A sample's memory is a chain of buffers, so the payload is copied piece by piece. The
        // part sizes have to add up to payload.size(), the size the sample was allocated with.
        for (BufferHeader* part = element.sample->data.get()->first(); part != nullptr;
             part = part->next) {
            std::copy_n(payload.data() + copied, part->size, part->data());
            copied += part->size;
        }
        // Each camera's audio runs on its own clock, 20 ms a block.
        const int64_t number = sent[index]++;
        element.sample->info.time = Time(1'000'000'000) + Duration::milliseconds(20 * number);
        if (number == 0) {
            auto metadata = std::make_shared<TrackMetadata>();
            metadata->trackInfo.mediaType = mtype::Audio;
            metadata->trackInfo.codec = mtype::G711;
            metadata->audioInfo = media::AudioInfo{8000, 1, 8};
            element.metadata = metadata;
        }
        all[index]->send(element);
    }

    bench::ReactorLoop& loop_;
    std::shared_ptr<SamplePool> samples =
        std::make_shared<SamplePool>(std::make_shared<BufferPool>(2048));
    std::vector<std::unique_ptr<RyxAudioStreamer>> all;
    std::atomic<size_t> started{0};
    // Blocks sent so far by the streamer at the same index in `all`; it gives each block its time
    // and marks the first one.
    std::vector<int64_t> sent;
};

// Counts the plain sockets' connects.
struct ConnectCounter {
    void onConnected(bool ok) {
        check(ok, "plain connect");
        connected.fetch_add(1);
    }
    std::atomic<size_t> connected{0};
};

// Takes the vector by value because nth_element reorders it. The index is fraction * size rounded
// down and capped at the last element: with 64 values, 0.50 picks index 32 and 0.99 picks 63. An
// empty vector gives 0.
double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at),
                     values.end());
    return values[at];
}

void BM_SendLatencyFromHostThread(benchmark::State& state) {
    // Declaration order matters here: destruction runs backwards, so the streamers go first, while
    // the loop they are cleared on and the peers they are connected to still exist.
    bench::ReactorLoop loop;
    DrainPeers peers(1, true);
    Streamers streamers(loop, peers, 1);
    const std::string payload(kBlockBytes, 'a');
    AsyncHandle owner;
    // Gathers one entry per send over all iterations, so the percentiles describe the whole run
    // and not a single round.
    std::vector<double> micros;
    constexpr int kBlocksPerRound = 64;
    uint64_t delivered = 0;
    bench::compareRates(
        state, kBlocksPerRound,
        [&] {
            for (int i = 0; i < kBlocksPerRound; ++i) {
                const auto start = std::chrono::steady_clock::now();
                streamers.send(0, payload);
                micros.push_back(std::chrono::duration<double, std::micro>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
            }
            // The round's rate also includes delivery to the peer, whereas the percentiles cover
            // the send call alone. The target grows by 64 * 1600 = 102,400 bytes a round.
            delivered += kBlocksPerRound * kBlockBytes;
            check(peers.waitForBytes(delivered), "audio delivered");
        },
        [&] {
            for (int i = 0; i < kBlocksPerRound; ++i) {
                // The reference takes the same lock and allocates a sample of the same size, but
                // copies no payload and posts an empty task that only holds the sample.
                ScopedReactorLock lock(loop.reactor);
                MediaSamplePtr sample = streamers.samples->allocateSample(0, payload.size());
                loop.reactor->post(owner, [sample] {});
            }
            loop.sync([] {});
        });
    state.counters["send_p50_us"] = percentile(micros, 0.50);
    state.counters["send_p99_us"] = percentile(micros, 0.99);
}
// Real time is used because much of the work happens on the reactor and peer threads, which the
// calling thread's CPU time would leave out.
BENCHMARK(BM_SendLatencyFromHostThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AudioBytesTo16Cameras(benchmark::State& state) {
    bench::ReactorLoop loop;
    DrainPeers cameras(kCameras, true);
    DrainPeers plain(kCameras, false);
    Streamers streamers(loop, cameras, kCameras);
    std::vector<std::shared_ptr<AsyncSocket>> sockets(kCameras);
    std::vector<std::unique_ptr<bench::SendPump>> pumps;
    // The connect delegates point at this local, so it has to outlive every connect; the wait
    // below sees all of them finish.
    ConnectCounter counter;
    loop.sync([&] {
        AsioSocketFactory factory(loop.reactor);
        for (size_t i = 0; i < kCameras; ++i) {
            sockets[i] = factory.createSocket(inet::IPv4, inet::Stream, 0);
            sockets[i]->connect(bench::loopback(plain.port()),
                                makeDelegate<&ConnectCounter::onConnected>(&counter));
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (counter.connected.load() < kCameras) {
        check(std::chrono::steady_clock::now() < deadline, "plain sockets connected");
        std::this_thread::yield();
    }
    for (size_t i = 0; i < kCameras; ++i) {
        pumps.push_back(std::make_unique<bench::SendPump>(sockets[i], kBlockBytes));
    }
    const std::string payload(kBlockBytes, 'b');
    // Both sides move this same number of bytes per round, which makes the two rates comparable.
    const uint64_t roundBytes = kCameras * kBlocksPerCamera * kBlockBytes;
    uint64_t oursTotal = 0;
    uint64_t plainTotal = 0;
    bench::compareRates(
        state, static_cast<int64_t>(roundBytes),
        [&] {
            // Blocks go round the cameras in turn, one each, so that all 16 connections stay busy
            // together instead of being served one after another.
            for (uint64_t block = 0; block < kBlocksPerCamera; ++block) {
                for (size_t camera = 0; camera < kCameras; ++camera) {
                    while (streamers.all[camera]->queuedCount() >= kFeedWindow) {
                        std::this_thread::yield();
                    }
                    streamers.send(camera, payload);
                }
            }
            oursTotal += roundBytes;
            check(cameras.waitForBytes(oursTotal), "audio delivered");
        },
        [&] {
            // All the pumps are started in one call on the loop, each with 256 * 1600 = 409,600
            // bytes to send. The round then ends when the raw peers have counted the full amount,
            // as ours does.
            loop.sync([&] {
                for (auto& pump : pumps) {
                    pump->start(static_cast<int64_t>(kBlocksPerCamera * kBlockBytes));
                }
            });
            plainTotal += roundBytes;
            check(plain.waitForBytes(plainTotal), "plain bytes delivered");
        });
    // Pumps are dropped before the sockets they were built on, and through the loop while it still
    // exists.
    loop.sync([&] {
        pumps.clear();
        sockets.clear();
    });
}
BENCHMARK(BM_AudioBytesTo16Cameras)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
