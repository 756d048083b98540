// The audio back channel over a socket connect client against the simulated
// device on loopback TCP: what each camera keeps of the audio, byte for byte.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clients/backchannel/backchannel_test_doubles.h"
#include "clients/backchannel/ryx_audio_streamer.h"
#include "clients/pipeline/passthrough_transformer.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/net/asio_socket_factory.h"
#include "foundation/reactor/scoped_reactor_lock.h"
#include "ryx/connect/socket_ryx_connect_client.h"
#include "tests/support/black_hole_listener.h"
#include "tests/support/device/device_objects.h"
#include "tests/support/device/device_simulator.h"
#include "tests/support/device/device_web_server.h"
#include "tests/support/device/web_connect_client.h"
#include "tests/support/loop_wait.h"
#include "tests/support/reactor_thread.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::device::Bytes;
using testing::device::Control;
using testing::device::DeviceSimulator;

constexpr auto kWait = 10s;

// Answers every question on the reactor with the camera's token.
class PostingTokenRequester final : public StreamTokenRequester {
public:
    PostingTokenRequester(std::shared_ptr<Reactor> reactor, std::string token)
        : reactor_(std::move(reactor)), token_(std::move(token)) {}
    void requestStreamToken(const AsyncStub& owner, const Answer& answer) override {
        reactor_->post(handle_, [owner, answer, token = token_] {
            if (owner.canCall()) {
                answer(true, token, Duration::seconds(300));
            }
        });
    }

private:
    std::shared_ptr<Reactor> reactor_;
    std::string token_;
    AsyncHandle handle_;
};

// A block of audio that names itself: its number in the first four bytes, then a
// pattern of that number, so that a lost, doubled or reordered block shows.
std::string block(uint32_t number, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i < 4 ? (number >> (8 * i)) & 0xFF : (number * 31 + i) & 0xFF);
    }
    return bytes;
}

Bytes toBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The numbers of the whole blocks in `audio`; false when it is not made of whole
// blocks of `size` bytes.
bool blockNumbers(const Bytes& audio, size_t size, std::vector<uint32_t>& numbers) {
    if (audio.size() % size != 0) {
        return false;
    }
    for (size_t at = 0; at < audio.size(); at += size) {
        const uint32_t number = audio[at] | audio[at + 1] << 8 | audio[at + 2] << 16 |
                                static_cast<uint32_t>(audio[at + 3]) << 24;
        if (Bytes(audio.begin() + at, audio.begin() + at + size) != toBytes(block(number, size))) {
            return false;
        }
        numbers.push_back(number);
    }
    return true;
}

class BackchannelDeviceTest : public ::testing::Test {
protected:
    ~BackchannelDeviceTest() override {
        loop.runSync([&] { streamer.reset(); });
        testing::drainLoop(loop);
    }

    void makeStreamer(const std::vector<std::string>& cameras, const std::string& token) {
        makeStreamer(cameras, token, [&] {
            return std::make_shared<SocketRyxConnectClient>(
                loop.reactor(), std::make_shared<AsioSocketFactory>(loop.reactor()), samples,
                SocketAddress(inet::IPv4, device.host(), device.port()));
        });
    }
    void makeStreamer(const std::vector<std::string>& cameras, const std::string& token,
                      const std::function<std::shared_ptr<RyxConnectClient>()>& makeClient) {
        loop.runSync([&] {
            std::vector<BackchannelRequest> requests;
            for (const std::string& camera : cameras) {
                requests.push_back(
                    {camera, std::make_shared<PostingTokenRequester>(loop.reactor(), token)});
            }
            streamer = std::make_unique<RyxAudioStreamer>(
                loop.reactor(), makeClient(), std::make_shared<PassthroughTransformer>(), requests);
            streamer->setErrorCallback([this](streamerror::StreamError e) { errors.push_back(e); });
            streamer->setStartedCallback([this] { ++started; });
        });
    }
    void startAndWaitForAcceptance() {
        const int before = started;
        loop.runSync([&] { streamer->start(); });
        ASSERT_TRUE(testing::waitUntil([&] { return started > before; }, kWait));
    }
    // One block from this (host) thread under the reactor lock, as the host bridge
    // sends; the first carries the description.
    void sendFromHost(uint32_t number, size_t size, Duration spacing) {
        ScopedReactorLock lock(loop.reactor());
        MediaStreamElement element;
        element.sample = testing::audioSample(
            *samples, block(number, size),
            Time(1'000'000'000) + Duration::microseconds(spacing.totalMicroseconds() * number));
        if (!described) {
            auto metadata = std::make_shared<TrackMetadata>();
            metadata->trackInfo.mediaType = mtype::Audio;
            metadata->trackInfo.codec = mtype::G711;
            metadata->trackInfo.clockRate = 8000;
            metadata->audioInfo = media::AudioInfo{8000, 1, 8};
            element.metadata = metadata;
            described = true;
        }
        streamer->send(element);
    }
    std::vector<int32_t> statuses() {
        std::vector<int32_t> result;
        loop.runSync([&] { result = streamer->connector().cameraStatuses(); });
        return result;
    }
    testing::device::BackchannelSink& sink() { return device.controls().backchannels(); }

    DeviceSimulator device;
    testing::ReactorThread loop;
    std::shared_ptr<SamplePool> samples =
        std::make_shared<SamplePool>(std::make_shared<BufferPool>(1024));
    std::unique_ptr<RyxAudioStreamer> streamer;
    std::vector<streamerror::StreamError> errors;
    std::atomic<int> started{0};
    bool described = false;
};

TEST_F(BackchannelDeviceTest, CameraThatRefusesItsTokenGetsNoAudioWhileTheOtherGetsAll) {
    sink().requireToken("cam-a", "token-1");
    sink().requireToken("cam-b", "token-of-another-user");
    makeStreamer({"cam-a", "cam-b"}, "token-1");
    startAndWaitForAcceptance();
    EXPECT_EQ(statuses(), (std::vector<int32_t>{0, 5}));

    Bytes expected;
    for (uint32_t n = 0; n < 20; ++n) {
        sendFromHost(n, 160, Duration::milliseconds(20));
        const Bytes bytes = toBytes(block(n, 160));
        expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    ASSERT_TRUE(sink().waitForAudio("cam-a", expected.size(), kWait));
    EXPECT_EQ(sink().audio("cam-a"), expected);
    EXPECT_TRUE(sink().audio("cam-b").empty());
    EXPECT_TRUE(device.received().faults().empty());
}

TEST_F(BackchannelDeviceTest, AudioFromAHostThreadArrivesWholeAndInOrder) {
    makeStreamer({"cam-a"}, "token-1");
    startAndWaitForAcceptance();
    constexpr uint32_t kBlocks = 500;
    Bytes expected;
    std::thread host([&] {
        for (uint32_t n = 0; n < kBlocks; ++n) {
            sendFromHost(n, 320, Duration::milliseconds(1));
        }
    });
    host.join();
    for (uint32_t n = 0; n < kBlocks; ++n) {
        const Bytes bytes = toBytes(block(n, 320));
        expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    ASSERT_TRUE(sink().waitForAudio("cam-a", expected.size(), kWait));
    EXPECT_EQ(sink().audio("cam-a"), expected);
    EXPECT_EQ(streamer->droppedCount(), 0u);
    EXPECT_EQ(device.received().objects("trak").size(), 1u);
    EXPECT_EQ(device.received().objects("ainf").size(), 1u);
}

// While the camera does not read, the host's memory stays bounded by dropping the
// oldest audio; once it reads again the newest audio arrives, in order and whole.
TEST_F(BackchannelDeviceTest, CameraThatStopsReadingThenResumesGetsTheNewestAudioInOrder) {
    makeStreamer({"cam-a"}, "token-1");
    startAndWaitForAcceptance();
    const auto connection = device.waitForConnection(0);
    ASSERT_TRUE(connection);
    connection->stopReading();

    // How much the socket buffers hold depends on the kernel's tuning and on how
    // fast the loop runs, so blocks go on until the streamer has dropped some (or
    // ~25 MB are sent), then for two seconds' worth more.
    constexpr size_t kBlockSize = 8192;
    constexpr uint32_t kMaxBlocks = 3000;
    constexpr uint32_t kBlocksAfterTheFirstDrop = 100;
    size_t mostQueued = 0;
    uint32_t sent = 0;
    for (uint32_t after = 0; sent < kMaxBlocks && after < kBlocksAfterTheFirstDrop; ++sent) {
        sendFromHost(sent, kBlockSize, Duration::milliseconds(20));
        mostQueued = std::max(mostQueued, streamer->queuedCount());
        if (streamer->droppedCount() > 0) {
            ++after;
        }
    }
    // Two seconds of 20 ms blocks, and the one whose arrival dropped the oldest.
    EXPECT_LE(mostQueued, 102u);
    EXPECT_GT(streamer->droppedCount(), 0u);

    connection->resumeReading();
    ASSERT_TRUE(testing::waitUntil(
        [&] {
            const Bytes audio = sink().audio("cam-a");
            return audio.size() >= kBlockSize && Bytes(audio.end() - kBlockSize, audio.end()) ==
                                                     toBytes(block(sent - 1, kBlockSize));
        },
        kWait));
    std::vector<uint32_t> numbers;
    ASSERT_TRUE(blockNumbers(sink().audio("cam-a"), kBlockSize, numbers));
    for (size_t i = 1; i < numbers.size(); ++i) {
        EXPECT_LT(numbers[i - 1], numbers[i]);
    }
    EXPECT_TRUE(errors.empty());
}

TEST_F(BackchannelDeviceTest, TimeoutReachesTheHostAndARestartCarriesAudioAgain) {
    makeStreamer({"cam-a"}, "token-1");
    startAndWaitForAcceptance();
    sendFromHost(0, 160, Duration::milliseconds(20));
    ASSERT_TRUE(sink().waitForAudio("cam-a", 160, kWait));

    const auto first = device.waitForConnection(0);
    ASSERT_TRUE(first);
    Control timeout;
    timeout.kind = testing::device::kNotification;
    timeout.code = testing::device::kTimeout;
    ASSERT_TRUE(first->sendObject(timeout));
    ASSERT_TRUE(testing::waitOnLoop(
        loop, [&] { return !errors.empty(); }, kWait));
    loop.runSync([&] {
        EXPECT_EQ(errors, std::vector<streamerror::StreamError>{streamerror::ConnectionLost});
    });
    ASSERT_TRUE(first->waitClosed(kWait));

    startAndWaitForAcceptance();
    ASSERT_TRUE(device.waitForConnection(1));
    sendFromHost(1, 160, Duration::milliseconds(20));
    ASSERT_TRUE(sink().waitForAudio("cam-a", 320, kWait));
    Bytes expected = toBytes(block(0, 160));
    const Bytes second = toBytes(block(1, 160));
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(sink().audio("cam-a"), expected);
    // The new connection was told the track before its audio.
    EXPECT_TRUE(device.received().faults().empty());
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// Long-poll carries no sample data upstream: the back channel is refused once at
// its start, instead of being opened and then lost on its first sample and
// reconnected for ever.
TEST_F(BackchannelDeviceTest, LongPollConnectionIsRefusedOnceAtTheStart) {
    testing::device::DeviceWebServer::Options options;
    options.refuseUpgrades = true;
    testing::device::DeviceWebServer web(device, options);
    makeStreamer({"cam-a"}, "token-1", [&] {
        return testing::device::makeWebConnectClient(loop.reactor(), samples,
                                                     {web.authority(), false, ""});
    });
    loop.runSync([&] { streamer->start(); });
    // Audio from the host as soon as the device would have accepted.
    ASSERT_TRUE(testing::waitOnLoop(
        loop, [&] { return !errors.empty() || started > 0; }, kWait));
    if (started > 0) {
        sendFromHost(0, 160, Duration::milliseconds(20));
    }
    ASSERT_TRUE(testing::waitOnLoop(
        loop, [&] { return !errors.empty(); }, kWait));
    loop.runSync([&] {
        EXPECT_EQ(errors, std::vector<streamerror::StreamError>{streamerror::SenderError});
        EXPECT_EQ(streamer->connector().connectState(),
                  RyxBackchannelConnector::ConnectState::NotConnected);
    });
    EXPECT_EQ(started, 0);
    EXPECT_TRUE(device.received().objects("smpl").empty());
}

// An address that never answers the connect fails the start with ConnectFailed at
// the connect deadline, instead of leaving it starting for minutes.
TEST_F(BackchannelDeviceTest, ConnectToAnAddressThatNeverAnswersFailsAtTheDeadline) {
    testing::BlackHoleListener hole;
    makeStreamer({"cam-a"}, "token-1", [&] {
        auto client = std::make_shared<SocketRyxConnectClient>(
            loop.reactor(), std::make_shared<AsioSocketFactory>(loop.reactor()), samples,
            SocketAddress(inet::IPv4, "127.0.0.1", hole.port()));
        client->setConnectDeadline(Duration::milliseconds(300));
        return client;
    });
    loop.runSync([&] { streamer->start(); });
    ASSERT_TRUE(testing::waitOnLoop(
        loop, [&] { return !errors.empty(); }, 5s));
    loop.runSync([&] { EXPECT_EQ(errors.front(), streamerror::ConnectFailed); });
}

}  // namespace
}  // namespace quorvel
