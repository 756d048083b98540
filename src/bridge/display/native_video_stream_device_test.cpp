// A native video stream connected to a simulated camera live: its frames reach the
// display, audio the host enables from its own thread plays, and disconnecting or
// destroying it while it plays leaves nothing behind.
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/context/native_context.h"
#include "bridge/display/native_video_stream.h"
#include "bridge/stream/recorder_clients.h"
#include "decode/convert/ffmpeg_frame_converter.h"
#include "foundation/base/system_time_provider.h"
#include "foundation/net/asio_socket_factory.h"
#include "platform/dsound/sound_controls.h"
#include "playback/player/multi_video_player.h"
#include "playback/stream/generic_stream_controller.h"
#include "playback/timing/default_render_timing_strategy_factory.h"
#include "playback/timing/synching_render_timing_manager.h"
#include "present/display/user_display.h"
#include "ryx/connect/socket_ryx_connect_client.h"
#include "tests/support/device/device_simulator.h"
#include "tests/support/peer_required.h"
#include "tests/support/reference_media.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::device::DeviceSimulator;

constexpr auto kWait = 10s;

bool anyAudioHeard() {
    for (const auto& played : dsound::playedAudio()) {
        if (std::any_of(played.bytes.begin(), played.bytes.end(),
                        [](uint8_t byte) { return byte != 0; })) {
            return true;
        }
    }
    return false;
}

// A live camera with video and audio, a running context, and a stream over a user
// display connected to the camera's stream controller.
class ConnectedStream : public ::testing::Test {
protected:
    void SetUp() override {
        TARVO_REQUIRE_AVAILABLE(testing::referenceMediaAvailable(), testing::kReferenceMediaTool);
        const auto files = testing::makeReferenceMedia(directory_);
        auto media = std::make_shared<testing::device::SimulatedMedia>();
        media->loadH264(files.h264Path);
        media->loadMulaw(files.mulawPath);
        testing::device::StreamOptions options;
        options.liveLoop = true;
        device_.streamOnStart(media, options);
        dsound::clearPlayedAudio();
        loop_ = std::thread([this] { context_->run(); });
        display_ = std::make_shared<UserDisplay>(std::make_shared<FfmpegFrameConverter>());
        stream_ = std::make_unique<NativeVideoStream>(context_, display_);
    }

    void TearDown() override {
        locked([&] {
            player_.reset();
            controller_.reset();
        });
        stream_.reset();
        display_.reset();
        context_->stop();
        if (loop_.joinable()) {
            loop_.join();
        }
    }

    template <typename Function>
    void locked(Function&& function) {
        const auto reactor = context_->getReactor();
        const std::lock_guard lock(*reactor);
        function();
    }

    // Started live the way a playback group starts it, so its audio has a clock.
    void connectLive(bool audioEnabled) {
        locked([&] {
            auto client = std::make_shared<SocketRyxConnectClient>(
                context_->getReactor(), context_->getSocketFactory(), context_->getSamplePool(),
                SocketAddress(inet::IPv4, device_.host(), device_.port()));
            controller_ =
                makeRyxStreamController(*context_, client, {"camera-1", "main", "", 1, {}});
            stream_->initRenderController(*controller_, audioEnabled);
            const auto time = std::make_shared<SystemTimeProvider>();
            player_ = std::make_shared<MultiVideoPlayer>(
                context_->getReactor(),
                std::make_shared<SynchingRenderTimingManager>(
                    time, std::make_shared<DefaultRenderTimingStrategyFactory>(time)));
            player_->add(controller_);
            player_->startLive();
        });
    }

    bool newFrameArrives() {
        return testing::waitUntil([&] { return display_->tryGetNewFrame(); }, kWait);
    }

    const testing::TempDir directory_;
    DeviceSimulator device_;
    std::shared_ptr<NativeContext> context_ = std::make_shared<NativeContext>();
    std::thread loop_;
    std::shared_ptr<UserDisplay> display_;
    std::unique_ptr<NativeVideoStream> stream_;
    std::shared_ptr<GenericStreamController> controller_;
    std::shared_ptr<MultiVideoPlayer> player_;
};

TEST_F(ConnectedStream, FramesReachTheDisplayAndDisconnectClearsIt) {
    connectLive(false);
    ASSERT_TRUE(newFrameArrives());
    EXPECT_TRUE(stream_->getVideoRenderController());
    locked([&] { stream_->resetRenderController(); });
    EXPECT_FALSE(stream_->getVideoRenderController());
    EXPECT_FALSE(display_->getCurrentFrame());
}

// The host sets AudioEnabled from its own thread while the reactor plays the
// stream; the render controller it reaches is reactor-only.
TEST_F(ConnectedStream, AudioEnabledFromAHostThreadWhileStreamingPlaysTheAudio) {
    connectLive(false);
    ASSERT_TRUE(newFrameArrives());
    // The host switches for a while the reactor decodes and plays, so the two threads
    // meet in the render controller, and leaves the audio on.
    constexpr int kRounds = 2000;
    constexpr auto kSwitching = 1s;
    std::thread host([&] {
        const auto end = std::chrono::steady_clock::now() + kSwitching;
        for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < end; ++round) {
            stream_->setAudioEnabled(round % 2 == 0);
            std::this_thread::yield();
        }
        stream_->setAudioEnabled(true);
    });
    host.join();
    EXPECT_TRUE(testing::waitUntil(anyAudioHeard, kWait));
}

TEST_F(ConnectedStream, AudioEnabledBeforeConnectingStartsTheAudioEnabled) {
    connectLive(true);
    ASSERT_TRUE(newFrameArrives());
    EXPECT_TRUE(testing::waitUntil(anyAudioHeard, kWait));
}

TEST_F(ConnectedStream, DestroyingWhilePlayingBeforeTheControllerGoes) {
    connectLive(true);
    ASSERT_TRUE(newFrameArrives());
    stream_.reset();
    display_.reset();
    EXPECT_TRUE(testing::waitUntil(
        [&] {
            bool live = false;
            locked([&] { live = controller_->isLive(); });
            return live;
        },
        kWait));
}

}  // namespace
}  // namespace quorvel
