// The recorder forms' native chains over the context's services against the
// simulated device on loopback TCP, with the host's token requester answering from
// a thread of its own: the device receives what the host answered.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/context/native_context.h"
#include "bridge/stream/native_audio_backchannel.h"
#include "bridge/stream/recorder_clients.h"
#include "bridge/stream/requester_stub.h"
#include "foundation/net/asio_socket_factory.h"
#include "ryx/connect/socket_ryx_connect_client.h"
#include "tests/support/device/device_objects.h"
#include "tests/support/device/device_simulator.h"
#include "tests/support/peer_required.h"
#include "tests/support/reference_media.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::device::DeviceSimulator;

constexpr auto kWait = 10s;
// The control code by which startRequests picks stream starts out of the other controls.
constexpr uint16_t kStartStream = 1;

// A native context whose loop runs on a thread of its own.
class RunningContext {
public:
    RunningContext() : loop_([this] { context_->run(); }) {}
    ~RunningContext() {
        // The loop has to end before the join can return, and the thread must be joined before the
        // members it uses go.
        context_->stop();
        loop_.join();
    }

    NativeContext& context() { return *context_; }
    const std::shared_ptr<NativeContext>& shared() const { return context_; }
    // Runs `function` under the reactor lock, as the host's calls do.
    template <typename Function>
    void locked(Function&& function) {
        const auto reactor = context_->getReactor();
        reactor->lock();
        function();
        reactor->unlock();
    }

private:
    // Declared before the thread, whose function uses the context as soon as it starts.
    std::shared_ptr<NativeContext> context_ = std::make_shared<NativeContext>();
    std::thread loop_;
};

// A host that answers every token request from a thread of its own.
struct AnsweringHost {
    // Weak, so the host does not prolong the stub's life; an answer that comes after its release
    // is dropped.
    std::weak_ptr<RequesterStub> stub;
    std::string token;
    std::vector<std::thread> answers;

    // The answering threads read the token and the stub, so they are joined before those members
    // go. The tests declare the host before the RunningContext, so the loop has already stopped by
    // then and cannot ask for another token.
    ~AnsweringHost() {
        for (auto& answer : answers) {
            answer.join();
        }
    }

    RequesterStub::HostEntry entry() {
        RequesterStub::HostEntry host;
        host.user = this;
        // The lambda captures nothing and finds its host through the user pointer set above.
        host.request = [](void* user, uint64_t request) {
            auto* self = static_cast<AnsweringHost*>(user);
            self->answers.emplace_back([self, request] {
                // The locked pointer keeps the stub alive until respond returns.
                if (auto requester = self->stub.lock()) {
                    requester->respond(request, true, self->token, Duration::seconds(60));
                }
            });
            return 1;
        };
        return host;
    }
};

// The StartStream requests the device received, in order.
std::vector<testing::device::Control> startRequests(const DeviceSimulator& device) {
    // Rebuilt from everything received so far on each call, so a test can poll it until a start
    // turns up.
    std::vector<testing::device::Control> starts;
    for (const auto& object : device.received().objects("ctrl")) {
        const auto control = testing::device::decodeControl(object.bytes);
        // Objects that do not decode as a control are passed over.
        if (control && control->code == kStartStream) {
            starts.push_back(*control);
        }
    }
    return starts;
}

// The token takes the whole way round: the stub asks the host, a separate thread answers, and the
// start request must then carry that answer to the device.
TEST(RecorderClientsDeviceTest, LiveStreamStartsWithTheTokenTheHostAnsweredOnItsThread) {
    TARVO_REQUIRE_AVAILABLE(testing::referenceMediaAvailable(), testing::kReferenceMediaTool);
    const testing::TempDir directory;
    const auto files = testing::makeReferenceMedia(directory);
    auto media = std::make_shared<testing::device::SimulatedMedia>();
    media->loadH264(files.h264Path);
    DeviceSimulator device;
    testing::device::StreamOptions options;
    options.liveLoop = true;
    device.streamOnStart(media, options);
    device.controls().requireStreamToken("host-token");

    AnsweringHost host;
    host.token = "host-token";
    RunningContext running;
    std::shared_ptr<GenericStreamController> controller;
    // The loop thread is already running, so the chain is built and started under the lock.
    running.locked([&] {
        auto stub = std::make_shared<RequesterStub>(running.context().getReactor(), host.entry());
        // Set before the live start, as an answering thread that finds no stub drops its answer.
        host.stub = stub;
        auto client = std::make_shared<SocketRyxConnectClient>(
            running.context().getReactor(), running.context().getSocketFactory(),
            running.context().getSamplePool(),
            SocketAddress(inet::IPv4, device.host(), device.port()));
        controller =
            makeRyxStreamController(running.context(), client, {"camera-1", "main", "", 1, stub});
        controller->startLive();
    });
    ASSERT_TRUE(testing::waitUntil([&] { return !startRequests(device).empty(); }, kWait));
    // The start request alone does not prove that the stream came up, so the controller is polled
    // as well, under the lock because the loop works on it.
    ASSERT_TRUE(testing::waitUntil(
        [&] {
            bool live = false;
            running.locked([&] { live = controller->isLive(); });
            return live;
        },
        kWait));
    // The first wait above has shown that the list is not empty.
    const auto start = startRequests(device).front();
    EXPECT_EQ(start.parameters.at("authToken"), "host-token");
    EXPECT_EQ(start.parameters.at("cameraId"), "camera-1");
    // Released under the lock while the loop still runs, rather than by the destructor without it.
    running.locked([&] { controller.reset(); });
}

// Only the request line matters here, so the server refuses with 404 and no WebSocket is ever set
// up.
TEST(RecorderClientsDeviceTest, PtzClientOfARecorderAsksForThePtzServicePath) {
    testing::ScriptedHttpServer server([](const testing::ScriptedHttpServer::Request&, int) {
        testing::ScriptedHttpServer::Reply reply;
        reply.pieces = {testing::ScriptedHttpServer::response("404 Not Found", "")};
        reply.close = true;
        return reply;
    });
    RunningContext running;
    std::shared_ptr<RyxPtzClient> ptz;
    running.locked([&] {
        ptz = makeRyxPtzClient(
            makeRecorderConnectClient(running.context(), server.authority(), false), "camera-1");
        ptz->startConnect();
    });
    ASSERT_TRUE(testing::waitUntil([&] { return !server.requests().empty(); }, kWait));
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test. The last part of the path is the service name set by makeRyxPtzClient.
    EXPECT_EQ(server.requests().front().head.rfind("GET /ws/ryxptz HTTP/1.1\r\n", 0), 0u)
        << server.requests().front().head;
    running.locked([&] { ptz.reset(); });
}

// One back channel serves two cameras, and each must receive all ten blocks, unchanged and in
// order.
TEST(RecorderClientsDeviceTest, BackchannelAudioReachesEachCameraWithTheHostsTokenInOrder) {
    DeviceSimulator device;
    auto& sink = device.controls().backchannels();
    sink.requireToken("cam-a", "host-token");
    sink.requireToken("cam-b", "host-token");
    // Each camera has a requester of its own, as the host bridge gives it.
    AnsweringHost hostA;
    AnsweringHost hostB;
    hostA.token = hostB.token = "host-token";
    RunningContext running;
    std::shared_ptr<NativeAudioBackchannel> backchannel;
    running.locked([&] {
        auto stubA = std::make_shared<RequesterStub>(running.context().getReactor(), hostA.entry());
        auto stubB = std::make_shared<RequesterStub>(running.context().getReactor(), hostB.entry());
        // Both stubs are in place before the back channel is made, since it starts its requests at
        // once.
        hostA.stub = stubA;
        hostB.stub = stubB;
        auto client = std::make_shared<SocketRyxConnectClient>(
            running.context().getReactor(), running.context().getSocketFactory(),
            running.context().getSamplePool(),
            SocketAddress(inet::IPv4, device.host(), device.port()));
        backchannel = std::make_shared<NativeAudioBackchannel>(
            running.shared(), client, mtype::G711, 8000,
            std::vector<BackchannelRequest>{{"cam-a", stubA}, {"cam-b", stubB}});
    });
    std::vector<uint8_t> expected;
    for (int block = 0; block < 10; ++block) {
        // 160 bytes of G.711 at 8000 samples a second last 20 ms, which matches the step of 20,000
        // microseconds between the stamps below. The fill runs 1, 8, 15 up to 64, so a lost,
        // repeated or swapped block changes the joined bytes.
        const std::vector<uint8_t> bytes(160, static_cast<uint8_t>(block * 7 + 1));
        running.locked([&] { backchannel->send(Time(1'000'000'000 + block * 20'000), bytes); });
        expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    for (const char* camera : {"cam-a", "cam-b"}) {
        // Waits for the full 1600 bytes, as the audio arrives some time after send returns.
        ASSERT_TRUE(sink.waitForAudio(camera, expected.size(), kWait)) << camera;
        EXPECT_EQ(sink.audio(camera), testing::device::Bytes(expected.begin(), expected.end()))
            << camera;
    }
    // Ten blocks to two cameras still give a single description, because only the first send
    // carries it.
    EXPECT_EQ(device.received().objects("trak").size(), 1u) << "one description, first block";
    // Let go under the lock, as the back channel requires, while the context is still running.
    running.locked([&] { backchannel.reset(); });
}

TEST(BackchannelTrackTest, DescribesOneChannelWithTheCodecsSampleSize) {
    const struct {
        mtype::CodecType codec;
        uint32_t rate;
        uint32_t bits;
    } cases[] = {{mtype::G711, 8000, 8},
                 {mtype::LinearPcm16, 16000, 16},
                 {static_cast<mtype::CodecType>(102), 8000, 0}};
    for (const auto& c : cases) {
        const auto track = backchannelTrack(c.codec, c.rate);
        EXPECT_EQ(track->trackInfo.mediaType, mtype::Audio);
        EXPECT_EQ(track->trackInfo.codec, c.codec);
        EXPECT_EQ(track->trackInfo.clockRate, c.rate);
        // Stops the test here when there is no audio description, since the checks below
        // dereference it.
        ASSERT_TRUE(track->audioInfo);
        EXPECT_EQ(track->audioInfo->sampleRate, c.rate);
        EXPECT_EQ(track->audioInfo->channels, 1u);
        EXPECT_EQ(track->audioInfo->bitsPerSample, c.bits);
    }
}

}  // namespace
}  // namespace quorvel
