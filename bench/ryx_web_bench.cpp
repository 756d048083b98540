// One stream from the simulated device into a stream retriever, over a WebSocket
// and over long-poll from the device's web side, each against the same stream over
// plain TCP from the same device, measured in the same run. The stream is the
// device's recording played forwards as fast as the retriever's window lets it go,
// so a round's time is the transport's, not the device's picture rate: each round
// is one start, counted until its end of data reaches the sink.
#include <memory>
#include <string>

#include "bench/bench_ratio.h"
#include "bench/loopback_pumps.h"
#include "clients/retriever/ryx_stream_retriever.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/net/asio_socket_factory.h"
#include "ryx/connect/socket_ryx_connect_client.h"
#include "tests/support/device/device_simulator.h"
#include "tests/support/device/device_web_server.h"
#include "tests/support/device/web_connect_client.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/reference_media.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace quorvel;
using testing::device::DeviceSimulator;
using testing::device::DeviceWebServer;
using testing::device::RecordedTimeline;
using testing::device::SimulatedMedia;
using testing::device::StreamOptions;

constexpr int64_t kBegin = 1'700'000'000'000'000;
// About 80 seconds of recording: a few thousand samples a round.
constexpr size_t kPictures = 2000;
constexpr auto kRoundDeadline = std::chrono::seconds(60);

// Counts the samples of one start and says when its end of data is in.
class RoundSink {
public:
    RoundSink() { sink->setReadyCallback(makeDelegate<&RoundSink::onReady>(this)); }
    void expectRound() {
        samples = 0;
        done.reset();
    }
    std::shared_ptr<StreamPipelineSink> sink = std::make_shared<StreamPipelineSink>();
    uint64_t samples = 0;
    bench::DoneFlag done;

private:
    void onReady() {
        if (!sink->hasInput()) {
            return;
        }
        const StreamPipelineElement& element = sink->element();
        if (const auto* media = std::get_if<MediaStreamElement>(&element)) {
            samples += media->sample ? 1 : 0;
        }
        const auto* event = std::get_if<StreamEvent>(&element);
        const bool ended = event != nullptr && event->type != streamevent::NewSection;
        sink->discard();
        if (ended) {
            done.set();
        }
    }
};

// A retriever on the loop with its sink; rounds restart it from the beginning.
class Stream {
public:
    Stream(testing::ReactorThread& loop, std::shared_ptr<RyxConnectClient> client) : loop_(loop) {
        loop_.runSync([&] {
            retriever_ = std::make_shared<RyxStreamRetriever>(loop_.reactor(), std::move(client),
                                                              "camera", "main", Uri("rtsp://b/m"));
            connectPipeline(retriever_->source(), std::weak_ptr<StreamPipelineSink>(sink_.sink),
                            loop_.reactor());
        });
    }
    ~Stream() {
        loop_.runSync([&] { retriever_.reset(); });
    }
    // The samples of one whole round; 0 when it did not end in time.
    uint64_t round() {
        loop_.runSync([&] {
            sink_.expectRound();
            retriever_->start(Time(static_cast<uint64_t>(kBegin)), dir::Forwards);
        });
        if (!sink_.done.wait(kRoundDeadline)) {
            return 0;
        }
        uint64_t samples = 0;
        loop_.runSync([&] { samples = sink_.samples; });
        return samples;
    }

private:
    testing::ReactorThread& loop_;
    RoundSink sink_;
    std::shared_ptr<RyxStreamRetriever> retriever_;
};

std::shared_ptr<const SimulatedMedia> referenceMedia() {
    if (!testing::referenceMediaAvailable()) {
        return nullptr;
    }
    const testing::TempDir directory;
    const testing::ReferenceMedia files = testing::makeReferenceMedia(directory);
    auto media = std::make_shared<SimulatedMedia>();
    media->loadH264(files.h264Path);
    media->loadMulaw(files.mulawPath);
    return media;
}

void compareWithTcp(benchmark::State& state, bool longPoll) {
    const auto media = referenceMedia();
    if (!media) {
        state.SkipWithError(testing::kReferenceMediaTool);
        return;
    }
    DeviceSimulator device;
    StreamOptions options;
    RecordedTimeline timeline;
    timeline.begin = kBegin;
    timeline.pictures = kPictures;
    options.timeline = timeline;
    device.streamOnStart(media, options);
    DeviceWebServer::Options webOptions;
    webOptions.refuseUpgrades = longPoll;
    DeviceWebServer web(device, webOptions);

    testing::ReactorThread loop;
    const auto buffers = std::make_shared<BufferPool>(16 * 1024);
    const auto samples = std::make_shared<SamplePool>(buffers);
    std::shared_ptr<RyxConnectClient> webClient;
    std::shared_ptr<RyxConnectClient> tcpClient;
    loop.runSync([&] {
        testing::device::WebReach reach;
        reach.authority = web.authority();
        webClient = testing::device::makeWebConnectClient(loop.reactor(), samples, reach);
        tcpClient = std::make_shared<SocketRyxConnectClient>(
            loop.reactor(), std::make_shared<AsioSocketFactory>(loop.reactor()), samples,
            SocketAddress(inet::IPv4, device.host(), device.port()));
    });
    Stream ours(loop, webClient);
    Stream reference(loop, tcpClient);
    // Warms both connections and tells how many samples a round brings.
    const uint64_t perRound = ours.round();
    if (perRound == 0 || reference.round() != perRound) {
        state.SkipWithError("a warm-up round did not complete whole");
        return;
    }
    bool whole = true;
    bench::compareRates(
        state, static_cast<int64_t>(perRound), [&] { whole = whole && ours.round() == perRound; },
        [&] { whole = whole && reference.round() == perRound; });
    if (!whole) {
        state.SkipWithError("a round did not complete whole");
    }
    state.counters["samples_per_round"] = static_cast<double>(perRound);
}

void BM_StreamOverWebSocketAgainstTcp(benchmark::State& state) {
    compareWithTcp(state, false);
}
void BM_StreamOverLongPollAgainstTcp(benchmark::State& state) {
    compareWithTcp(state, true);
}
BENCHMARK(BM_StreamOverWebSocketAgainstTcp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamOverLongPollAgainstTcp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
