// A playback group end to end: two cameras of the simulated device on loopback
// TCP, each through its own retriever, stream controller and video render
// controller decoding on a real decoder pool, into headless renderers that show
// each frame when the render clock says so. The render clocks, the device's
// present and the renderers' refreshes all follow one hand-moved wall clock, so
// each check sees exactly what was due; only the sockets, the decoders and the
// reactor's own timers run on the real clock.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/retriever/ryx_stream_retriever.h"
#include "decode/driver/ffmpeg_decoder_driver.h"
#include "decode/pool/thread_pool_decoder.h"
#include "decode/testing/reference_decoding.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/diag/json_builder.h"
#include "foundation/net/asio_socket_factory.h"
#include "foundation/reactor/thread_pool_executor.h"
#include "playback/clock/testing/manual_time_provider.h"
#include "playback/control/generic_render_controller.h"
#include "playback/player/multi_video_player.h"
#include "playback/player/testing/clocked_renderer.h"
#include "playback/stream/generic_stream_controller.h"
#include "playback/timing/default_render_timing_strategy_factory.h"
#include "playback/timing/synching_render_timing_manager.h"
#include "ryx/connect/socket_ryx_connect_client.h"
#include "tests/support/device/device_simulator.h"
#include "tests/support/loop_wait.h"
#include "tests/support/peer_required.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/reference_media.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::ClockedRenderer;
using testing::ManualTimeProvider;
using testing::device::DeviceClock;
using testing::device::DeviceSimulator;
using testing::device::RecordedTimeline;
using testing::device::SimulatedMedia;
using testing::device::StreamOptions;

constexpr auto kWait = 30s;
constexpr int64_t kBegin = 1'700'000'000'000'000;
const Time kRecordingBegin = Time(static_cast<uint64_t>(kBegin));
constexpr Duration kFrame = Duration::milliseconds(40);
// Pictures in the reference file, one second at 25 a second.
constexpr size_t kFilePictures = 25;
// The reference file has a key picture every this many pictures.
constexpr size_t kKeyEvery = 5;
constexpr size_t kCameras = 2;

constexpr Duration frames(int64_t count) {
    return Duration::milliseconds(40 * count);
}
constexpr size_t kPoolThreads = 2;
// The most live timing holds back: its largest buffer spread and one picture.
constexpr Duration kLiveBufferBound = Duration::milliseconds(290);

// One second of test pictures without B-frames, so pictures go out in the order
// they are shown, with a key picture every 200 ms; and the ffmpeg CLI's MD5 of
// each picture.
struct Reference {
    std::shared_ptr<const SimulatedMedia> media;
    std::vector<std::string> md5s;
};

const Reference& reference() {
    static const Reference made = [] {
        Reference loaded;
        if (testing::referenceMediaAvailable()) {
            const testing::TempDir directory;
            const std::string path = directory.file("group.h264");
            testing::ffmpeg({"-f",
                             "lavfi",
                             "-i",
                             "testsrc=size=320x240:rate=25",
                             "-t",
                             "1",
                             "-c:v",
                             "libx264",
                             "-profile:v",
                             "baseline",
                             "-g",
                             std::to_string(kKeyEvery),
                             "-keyint_min",
                             std::to_string(kKeyEvery),
                             "-sc_threshold",
                             "0",
                             "-pix_fmt",
                             "yuv420p",
                             "-bsf:v",
                             "h264_mp4toannexb",
                             "-f",
                             "h264",
                             path});
            auto media = std::make_shared<SimulatedMedia>();
            media->loadH264(path);
            loaded.media = media;
            loaded.md5s = testing::frameMd5s(testing::ffmpeg({"-i", path, "-f", "framemd5", "-"}));
        }
        return loaded;
    }();
    return made;
}

// One second of test pictures as a camera with B-frames sends them: three B-frames
// in a pyramid between the other pictures, sixteen reference pictures, a key
// picture at the start of each loop of the file.
std::shared_ptr<const SimulatedMedia> bFrameMedia() {
    static const std::shared_ptr<const SimulatedMedia> made = [] {
        std::shared_ptr<SimulatedMedia> media;
        if (testing::referenceMediaAvailable()) {
            const testing::TempDir directory;
            const std::string path = directory.file("b-frames.h264");
            testing::ffmpeg({"-f",
                             "lavfi",
                             "-i",
                             "testsrc=size=320x240:rate=25",
                             "-t",
                             "1",
                             "-c:v",
                             "libx264",
                             "-bf",
                             "3",
                             "-refs",
                             "16",
                             "-x264-params",
                             "b-adapt=0:b-pyramid=normal:keyint=25",
                             "-pix_fmt",
                             "yuv420p",
                             "-bsf:v",
                             "h264_mp4toannexb",
                             "-f",
                             "h264",
                             path});
            media = std::make_shared<SimulatedMedia>();
            media->loadH264(path);
        }
        return media;
    }();
    return made;
}
// A group of four pictures goes out once its last is captured, and the decoder
// holds two pictures back to put them in display order.
constexpr Duration kBFrameWait = frames(6);

// The device reads the same hand-moved present as the engine.
class SharedDeviceClock final : public DeviceClock {
public:
    explicit SharedDeviceClock(std::shared_ptr<ManualTimeProvider> time) : time_(std::move(time)) {}
    int64_t now() const override { return static_cast<int64_t>(time_->now().toTimestamp()); }

private:
    std::shared_ptr<ManualTimeProvider> time_;
};

class PoolDecoderFactory final : public DecoderFactory {
public:
    PoolDecoderFactory(std::shared_ptr<Reactor> reactor, std::shared_ptr<Executor> executor)
        : reactor_(std::move(reactor)), executor_(std::move(executor)) {}
    std::shared_ptr<Decoder> createDecoder(mtype::MediaType mediaType,
                                           mtype::CodecType codecType) override {
        return std::make_shared<ThreadPoolDecoder>(
            reactor_, executor_, std::make_shared<ffmpeg::FfmpegDecoderDriver>(mediaType, nullptr),
            mediaType, codecType);
    }

private:
    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<Executor> executor_;
};

struct Completion {
    std::vector<bool> results;
    void done(bool success) { results.push_back(success); }
    Delegate<void(bool)> delegate() { return makeDelegate<&Completion::done>(this); }
};

struct Camera {
    std::shared_ptr<ClockedRenderer> renderer;
    std::shared_ptr<GenericRenderController> video;
    std::shared_ptr<GenericStreamController> controller;
};

// The index of a picture of the recording in the reference file, which the
// recording loops from its start (also after its pause).
size_t fileIndex(const Time& time, const RecordedTimeline& timeline) {
    const int64_t at = static_cast<int64_t>(time.toTimestamp()) - timeline.begin;
    const int64_t frame = kFrame.totalMicroseconds();
    const int64_t beforeGap = static_cast<int64_t>(timeline.gapAfter);
    if (beforeGap == 0 || at < beforeGap * frame) {
        return static_cast<size_t>(at / frame) % kFilePictures;
    }
    const int64_t resumed = (beforeGap - 1) * frame + timeline.gapLength.count();
    return static_cast<size_t>((at - resumed) / frame) % kFilePictures;
}

class MultiVideoPlayerDeviceTest : public ::testing::Test {
protected:
    // Ten seconds: no test reaches the end of the recording, and the track buffers
    // hold all of it, so the device ends a stream while the next one is asked for.
    static constexpr size_t kPictures = 250;

    void SetUp() override {
        TARVO_REQUIRE_AVAILABLE(reference().media != nullptr, testing::kReferenceMediaTool);
        timeline.begin = kBegin;
        timeline.pictures = kPictures;
    }
    void TearDown() override {
        loop.runSync([&] {
            player.reset();
            cameras.clear();
        });
        testing::drainLoop(loop);
    }

    // The device plays `timeline` to recorded requests and its present, looping
    // the file, to live ones; then the group is made with every camera in it.
    void makeGroup(size_t count = kCameras,
                   std::shared_ptr<const SimulatedMedia> media = reference().media) {
        StreamOptions options;
        options.layout.audio = false;
        options.timeline = timeline;
        options.liveLoop = true;
        options.clock = std::make_shared<SharedDeviceClock>(time);
        device.streamOnStart(std::move(media), options);
        loop.runSync([&] {
            timing = std::make_shared<SynchingRenderTimingManager>(
                time, std::make_shared<DefaultRenderTimingStrategyFactory>(time));
            player = std::make_shared<MultiVideoPlayer>(loop.reactor(), timing);
            const auto decoders = std::make_shared<PoolDecoderFactory>(loop.reactor(), executor);
            for (size_t i = 0; i < count; ++i) {
                RetrieverSettings settings;
                settings.reconnectInterval = kReconnect;
                settings.startResponseTimeout = Duration::seconds(2);
                auto client = std::make_shared<SocketRyxConnectClient>(
                    loop.reactor(), std::make_shared<AsioSocketFactory>(loop.reactor()), samplePool,
                    SocketAddress(inet::IPv4, "127.0.0.1", device.port()));
                auto retriever = std::make_shared<RyxStreamRetriever>(
                    loop.reactor(), client, "camera-" + std::to_string(i + 1), "main",
                    Uri("rtsp://cam/main"), settings);
                Camera camera;
                camera.renderer = std::make_shared<ClockedRenderer>(time);
                camera.video = std::make_shared<GenericRenderController>(loop.reactor(),
                                                                         camera.renderer, decoders);
                camera.controller = std::make_shared<GenericStreamController>(
                    loop.reactor(), retriever, static_cast<uint32_t>(i + 1));
                camera.controller->addRenderController(mtype::Video, camera.video);
                player->add(camera.controller);
                cameras.push_back(camera);
            }
        });
    }

    // Starts the group at `at` and waits for the operation to end.
    void startAt(const Time& at) {
        Completion started;
        loop.runSync([&] { player->start(at, false, started.delegate()); });
        ASSERT_TRUE(waitFor(started));
        ASSERT_EQ(started.results, std::vector<bool>{true});
    }
    bool waitFor(Completion& completion) {
        return testing::waitOnLoop(
            loop, [&] { return !completion.results.empty(); }, kWait);
    }

    // One refresh `by` later: waits until every renderer holds what is due by then
    // (the frame due last has arrived, or its queue is full), then shows it. A
    // status one stream shows may move the group's clock (over a gap), so the
    // refresh is repeated at the same instant for the streams shown before it.
    void refresh(Duration by = kFrame) {
        time->advance(by);
        for (int round = 0; round < 2; ++round) {
            const bool ready = testing::waitOnLoop(
                loop,
                [&] {
                    return std::all_of(cameras.begin(), cameras.end(), [&](const Camera& camera) {
                        return holdsWhatIsDue(*camera.renderer);
                    });
                },
                kWait);
            ASSERT_TRUE(ready) << "a stream delivered nothing due by " << time->now() << ": "
                               << diagnostics();
            loop.runSync([&] {
                for (Camera& camera : cameras) {
                    camera.renderer->present();
                }
            });
        }
    }
    // A live picture leaves the decoder only once the next one begins to arrive, so
    // live the picture due one frame ago is the latest one can ask for.
    bool holdsWhatIsDue(ClockedRenderer& renderer) {
        if (renderer.queued() >= ClockedRenderer::kQueueCapacity) {
            return true;
        }
        const Time latest = std::max(renderer.lastQueuedFrameTime(), renderer.getCurrentTime());
        if (!latest.isValid()) {
            return false;
        }
        const bool live = player->isLive();
        const auto clock =
            live ? timing->getRenderClock(syncIdOf(renderer)) : timing->getRenderClock();
        const Time wanted = live ? time->now() - kFrame : time->now();
        return clock->toClockTime(latest).toTimestamp() >= wanted.toTimestamp();
    }
    std::string diagnostics() {
        JsonBuilder builder;
        builder.makeObject();
        loop.runSync([&] { player->writeDiagnostics(builder); });
        return builder.toString();
    }
    uint32_t syncIdOf(const ClockedRenderer& renderer) const {
        for (size_t i = 0; i < cameras.size(); ++i) {
            if (cameras[i].renderer.get() == &renderer) {
                return static_cast<uint32_t>(i + 1);
            }
        }
        return 0;
    }

    std::vector<ClockedRenderer::Shown> shown(size_t camera) {
        std::vector<ClockedRenderer::Shown> copy;
        loop.runSync([&] { copy = cameras[camera].renderer->shown(); });
        return copy;
    }
    Time lastShown(size_t camera) {
        const auto all = shown(camera);
        return all.empty() ? Time() : all.back().frameTime;
    }
    // The cameras show the same instant, give or take one picture.
    void expectInStep() {
        const Time first = lastShown(0);
        ASSERT_TRUE(first.isValid());
        for (size_t i = 1; i < cameras.size(); ++i) {
            const Time other = lastShown(i);
            const Duration apart = other > first ? other - first : first - other;
            EXPECT_LE(apart, kFrame)
                << "camera " << i << " at " << other << ", camera 0 at " << first;
        }
    }
    // Every picture shown from `from` on is the ffmpeg CLI's picture for its time,
    // each time once, in the order of `direction`.
    void expectReferencePictures(size_t camera, size_t from, dir::Direction direction) {
        const auto all = shown(camera);
        for (size_t i = from; i < all.size(); ++i) {
            const size_t index = fileIndex(all[i].frameTime, timeline);
            EXPECT_EQ(testing::pictureMd5(*all[i].frame), reference().md5s.at(index))
                << "camera " << camera << " picture at " << all[i].frameTime;
            if (i > from) {
                const bool ordered = direction == dir::Forwards
                                         ? all[i].frameTime > all[i - 1].frameTime
                                         : all[i].frameTime < all[i - 1].frameTime;
                EXPECT_TRUE(ordered) << "camera " << camera << ": " << all[i - 1].frameTime
                                     << " then " << all[i].frameTime;
            }
        }
    }

    static constexpr Duration kReconnect = Duration::milliseconds(200);

    RecordedTimeline timeline;
    DeviceSimulator device;
    // Long after the recording, so recorded and live times never meet.
    std::shared_ptr<ManualTimeProvider> time =
        std::make_shared<ManualTimeProvider>(kRecordingBegin + Duration::seconds(3600));
    // The reactor's present is the hand-moved one too; only its timers run on the
    // real clock.
    testing::ReactorThread loop{std::make_shared<AsioReactor>(time)};
    std::shared_ptr<ThreadPoolExecutor> executor =
        std::make_shared<ThreadPoolExecutor>(kPoolThreads);
    std::shared_ptr<BufferPool> buffers = std::make_shared<BufferPool>(1024);
    std::shared_ptr<SamplePool> samplePool = std::make_shared<SamplePool>(buffers);
    std::shared_ptr<SynchingRenderTimingManager> timing;
    std::shared_ptr<MultiVideoPlayer> player;
    std::vector<Camera> cameras;
};

TEST_F(MultiVideoPlayerDeviceTest, StartAtATimePlaysBothStreamsInStepWithTheReferencePictures) {
    makeGroup();
    const Time target = kRecordingBegin + Duration::milliseconds(2'010);
    startAt(target);
    loop.runSync([&] {
        EXPECT_EQ(player->getPlaybackState(), VideoPlayer::Started);
        EXPECT_FALSE(player->isPaused());
        // The index stream found the first picture at or after the target.
        EXPECT_EQ(player->getClockTime(), kRecordingBegin + Duration::milliseconds(2'040));
    });
    for (int i = 0; i < 30; ++i) {
        refresh();
        expectInStep();
    }
    for (size_t camera = 0; camera < kCameras; ++camera) {
        const auto all = shown(camera);
        ASSERT_GE(all.size(), 30u);
        EXPECT_EQ(all.front().frameTime, kRecordingBegin + Duration::milliseconds(2'040));
        expectReferencePictures(camera, 0, dir::Forwards);
    }
}

TEST_F(MultiVideoPlayerDeviceTest, PauseHoldsTheFrameShownAndResumeGoesOnWithTheNext) {
    makeGroup();
    startAt(kRecordingBegin + Duration::seconds(1));
    for (int i = 0; i < 10; ++i) {
        refresh();
    }
    const Time held = lastShown(0);
    loop.runSync([&] {
        player->setPaused(true);
        EXPECT_TRUE(player->isPaused());
        EXPECT_EQ(player->getPlaybackTime(), held);
    });
    const size_t before = shown(0).size();
    time->advance(Duration::seconds(2));
    loop.runSync([&] {
        for (Camera& camera : cameras) {
            camera.renderer->present();
        }
    });
    EXPECT_EQ(shown(0).size(), before) << "nothing is shown while paused";
    loop.runSync([&] { player->setPaused(false); });
    for (int i = 0; i < 5; ++i) {
        refresh();
        expectInStep();
    }
    const auto all = shown(0);
    ASSERT_GT(all.size(), before);
    EXPECT_EQ(all[before].frameTime, held + kFrame) << "the next picture follows the held one";
    for (size_t camera = 0; camera < kCameras; ++camera) {
        expectReferencePictures(camera, 0, dir::Forwards);
    }
}

TEST_F(MultiVideoPlayerDeviceTest, SingleStepsShowTheNeighbouringPictureOnEveryStream) {
    makeGroup();
    startAt(kRecordingBegin + Duration::seconds(3));
    for (int i = 0; i < 6; ++i) {
        refresh();
    }
    loop.runSync([&] { player->setPaused(true); });
    const Time start = lastShown(0);
    struct Step {
        dir::Direction direction;
        Duration from;
    };
    // Forwards twice, then back over a key picture: the backwards step must find
    // the picture just before, which only the group of pictures before it holds.
    const Step steps[] = {{dir::Forwards, kFrame},
                          {dir::Forwards, frames(2)},
                          {dir::Backwards, kFrame},
                          {dir::Backwards, Duration()},
                          {dir::Backwards, frames(-1)}};
    for (const Step& step : steps) {
        SCOPED_TRACE(::testing::Message() << "to " << (start + step.from));
        Completion stepped;
        loop.runSync([&] { player->stepOneFrame(step.direction, stepped.delegate()); });
        ASSERT_TRUE(waitFor(stepped));
        EXPECT_EQ(stepped.results, std::vector<bool>{true});
        for (size_t camera = 0; camera < kCameras; ++camera) {
            EXPECT_EQ(lastShown(camera), start + step.from) << "camera " << camera;
        }
        loop.runSync([&] { EXPECT_TRUE(player->isPaused()); });
        expectReferencePictures(0, shown(0).size() - 1, dir::Forwards);
    }
}

TEST_F(MultiVideoPlayerDeviceTest, SpeedSetsHowMuchOfTheRecordingEachSecondShows) {
    for (const double speed : {2.0, 0.5}) {
        SCOPED_TRACE(::testing::Message() << "speed " << speed);
        makeGroup();
        startAt(kRecordingBegin + Duration::seconds(1));
        refresh();
        loop.runSync([&] { player->setSpeed(speed); });
        const Time from = lastShown(0);
        const size_t before = shown(0).size();
        for (int i = 0; i < 25; ++i) {
            refresh();
            expectInStep();
        }
        // One second of wall time.
        const Duration played = lastShown(0) - from;
        const auto expected = static_cast<int64_t>(speed * Duration::kMicrosPerSecond);
        EXPECT_LE(std::llabs(played.totalMicroseconds() - expected), kFrame.totalMicroseconds())
            << "played " << played;
        for (size_t camera = 0; camera < kCameras; ++camera) {
            expectReferencePictures(camera, before, dir::Forwards);
        }
        TearDown();
    }
}

TEST_F(MultiVideoPlayerDeviceTest, ReverseSpeedPlaysTheKeyPicturesBackwardsInStep) {
    makeGroup();
    startAt(kRecordingBegin + Duration::seconds(6));
    refresh();
    const size_t before = shown(0).size();
    loop.runSync([&] { player->setSpeed(-1.0); });
    for (int i = 0; i < 50; ++i) {
        refresh();
        expectInStep();
    }
    for (size_t camera = 0; camera < kCameras; ++camera) {
        const auto all = shown(camera);
        ASSERT_GT(all.size(), before + 5) << "camera " << camera;
        expectReferencePictures(camera, before, dir::Backwards);
        for (size_t i = before; i < all.size(); ++i) {
            EXPECT_EQ(fileIndex(all[i].frameTime, timeline) % kKeyEvery, 0u)
                << "only key pictures backwards: " << all[i].frameTime;
        }
        EXPECT_LT(all.back().frameTime, kRecordingBegin + Duration::seconds(5));
    }
}

TEST_F(MultiVideoPlayerDeviceTest, ASeekWhilePlayingMovesEveryStreamToTheFoundPicture) {
    makeGroup();
    startAt(kRecordingBegin + Duration::seconds(2));
    for (int i = 0; i < 5; ++i) {
        refresh();
    }
    std::vector<size_t> before;
    for (size_t camera = 0; camera < kCameras; ++camera) {
        before.push_back(shown(camera).size());
    }
    const Time target = kRecordingBegin + Duration::milliseconds(7'520);
    startAt(target);
    for (int i = 0; i < 5; ++i) {
        refresh();
        expectInStep();
    }
    for (size_t camera = 0; camera < kCameras; ++camera) {
        const auto all = shown(camera);
        ASSERT_GT(all.size(), before[camera]);
        EXPECT_EQ(all[before[camera]].frameTime, target) << "camera " << camera;
        expectReferencePictures(camera, before[camera], dir::Forwards);
    }
}

TEST_F(MultiVideoPlayerDeviceTest, SeeksIntoAndAcrossARecordingGapLandAfterIt) {
    timeline.gapAfter = 50;
    makeGroup();
    const Time lastBefore = kRecordingBegin + frames(49);
    const Time firstAfter = lastBefore + Duration(timeline.gapLength.count());
    // Into the gap: the group starts at the first picture after it.
    startAt(lastBefore + Duration::seconds(3));
    loop.runSync([&] { EXPECT_EQ(player->getClockTime(), firstAfter); });
    std::vector<size_t> before;
    for (size_t camera = 0; camera < kCameras; ++camera) {
        const auto all = shown(camera);
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.front().frameTime, firstAfter) << "camera " << camera;
        before.push_back(all.size());
    }
    // Across it: playing up to the gap, the group jumps over it without waiting.
    startAt(lastBefore - frames(4));
    for (int i = 0; i < 8; ++i) {
        refresh();
        expectInStep();
    }
    for (size_t camera = 0; camera < kCameras; ++camera) {
        const auto all = shown(camera);
        const auto from = all.begin() + static_cast<std::ptrdiff_t>(before[camera]);
        const auto after =
            std::find_if(from, all.end(), [&](const auto& s) { return s.frameTime > lastBefore; });
        ASSERT_NE(after, all.end()) << "camera " << camera << " never passed the gap";
        ASSERT_NE(after, from);
        EXPECT_EQ(after->frameTime, firstAfter);
        EXPECT_EQ((after - 1)->frameTime, lastBefore);
        expectReferencePictures(camera, before[camera], dir::Forwards);
    }
}

TEST_F(MultiVideoPlayerDeviceTest, LiveShowsTheDevicesPresentOnEveryStream) {
    makeGroup();
    loop.runSync([&] { player->startLive(); });
    // Live, each camera runs on a clock of its own, set by its own arrivals.
    for (int i = 0; i < 25; ++i) {
        refresh();
    }
    loop.runSync([&] {
        EXPECT_TRUE(player->isLive());
        EXPECT_EQ(player->countStreamsWithMedia(), kCameras);
    });
    for (size_t camera = 0; camera < kCameras; ++camera) {
        const auto all = shown(camera);
        ASSERT_GE(all.size(), 15u);
        // The live timing keeps a few pictures of buffer, never more than its spread.
        EXPECT_LE(time->now() - all.back().frameTime, kLiveBufferBound) << "camera " << camera;
        for (size_t i = 1; i < all.size(); ++i) {
            EXPECT_GT(all[i].frameTime, all[i - 1].frameTime);
        }
    }
}

// Live with B-frames: pictures go out in decode order, B-frames behind the later
// picture they refer to, and the decoder hands each out only once the pictures
// after it are in. Every picture still reaches the renderer before it is due, none
// is lost, and the stream plays no further behind than that wait and the live
// buffer.
TEST_F(MultiVideoPlayerDeviceTest, LiveWithBFramesHandsEveryPictureOverBeforeItIsDue) {
    TARVO_REQUIRE_AVAILABLE(bFrameMedia() != nullptr, testing::kReferenceMediaTool);
    makeGroup(1, bFrameMedia());
    loop.runSync([&] { player->startLive(); });
    // The first sample starts the stream's clock at its stamp; the hand-moved
    // present stands still until then.
    Time firstStamp;
    ASSERT_TRUE(testing::waitOnLoop(
        loop,
        [&] {
            const auto clock = timing->getRenderClock(1);
            if (clock->toClockTime(time->now()).isValid()) {
                firstStamp = clock->getTime();
            }
            return firstStamp.isValid();
        },
        kWait));
    ClockedRenderer& renderer = *cameras[0].renderer;
    // Each step waits until the decoder has handed over every picture the device
    // can have sent, which is all but those captured within the wait.
    for (int i = 0; i < 75; ++i) {
        time->advance(kFrame);
        const Time wanted = time->now() - kBFrameWait;
        ASSERT_TRUE(testing::waitOnLoop(
            loop,
            [&] {
                renderer.present();
                const Time latest =
                    std::max(renderer.lastQueuedFrameTime(), renderer.getCurrentTime());
                return wanted < firstStamp || latest >= wanted;
            },
            kWait))
            << "nothing captured since " << wanted << " was handed over: " << diagnostics();
    }
    const auto all = shown(0);
    ASSERT_GE(all.size(), 50u);
    size_t late = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "picture " << all[i].frameTime);
        late += all[i].dueWhenQueued < all[i].queuedAt ? 1 : 0;
        EXPECT_LE(all[i].dueWhenQueued - all[i].frameTime, kBFrameWait + kLiveBufferBound);
        if (i > 0) {
            EXPECT_EQ(all[i].frameTime - all[i - 1].frameTime, kFrame) << "none lost";
        }
    }
    EXPECT_EQ(late, 0u) << "of " << all.size() << " pictures handed over after their due time";
}

// The device holds its live stream for ten seconds and then sends what it held as
// fast as it can: two seconds later the stream shows the device's present again
// (within a second: on the hand-moved present, samples the engine reads after a
// refresh count as late), instead of playing the backlog at its own pace.
TEST_F(MultiVideoPlayerDeviceTest, AfterADeviceStallLiveReturnsToThePresentInsteadOfTheBacklog) {
    makeGroup(1);
    loop.runSync([&] { player->startLive(); });
    for (int i = 0; i < 25; ++i) {
        refresh();
    }
    const auto connection = device.waitForConnection(0);
    ASSERT_TRUE(connection);
    connection->stall();
    time->advance(Duration::seconds(10));
    connection->resumeStream();
    for (int i = 0; i < 50; ++i) {
        refresh();
    }
    const Time shownNow = lastShown(0);
    EXPECT_LE(time->now() - shownNow, Duration::seconds(1))
        << "two seconds after the stall the stream shows " << shownNow << " at " << time->now();
}

// While the renderer refuses, the frame it refused waits in the decoder and
// nothing behind it is decoded or offered; once it takes again, play goes on from
// that frame with nothing lost or shown twice.
TEST_F(MultiVideoPlayerDeviceTest, ARefusingRendererHoldsDecodingBackAndLosesNothing) {
    makeGroup(1);
    startAt(kRecordingBegin + Duration::seconds(1));
    for (int i = 0; i < 3; ++i) {
        refresh();
    }
    ClockedRenderer& renderer = *cameras[0].renderer;
    loop.runSync([&] { renderer.setRefusing(true); });
    // Half a second of the clock: the queue runs dry and the next frame is refused.
    for (int i = 0; i < 12; ++i) {
        time->advance(kFrame);
        loop.runSync([&] { renderer.present(); });
    }
    ASSERT_TRUE(testing::waitOnLoop(
        loop,
        [&] {
            renderer.present();
            return renderer.owesUnblock() && renderer.queued() == 0;
        },
        kWait));
    const size_t held = shown(0).size();
    // Nothing offers again on its own: one refusal per unblock, not a busy retry.
    size_t refusedOnce = 0;
    loop.runSync([&] { refusedOnce = renderer.refusals(); });
    EXPECT_FALSE(testing::waitOnLoop(
        loop, [&] { return renderer.refusals() > refusedOnce + 1; }, 300ms));
    // The next refresh finds room again and unblocks the controller.
    loop.runSync([&] {
        renderer.setRefusing(false);
        renderer.present();
    });
    ASSERT_TRUE(testing::waitOnLoop(
        loop, [&] { return renderer.queued() > 0; }, kWait))
        << diagnostics();
    for (int i = 0; i < 20; ++i) {
        refresh();
    }
    const auto all = shown(0);
    ASSERT_GT(all.size(), held + 10);
    for (size_t i = 1; i < all.size(); ++i) {
        EXPECT_EQ(all[i].frameTime, all[i - 1].frameTime + kFrame)
            << "after " << all[i - 1].frameTime;
    }
    expectReferencePictures(0, 0, dir::Forwards);
}

// The device drops the connection of a live stream: the retriever reconnects after
// its reconnect interval, asks for live again, and the stream shows the device's
// present once more.
TEST_F(MultiVideoPlayerDeviceTest, ALostDeviceConnectionComesBackToLiveAfterTheReconnectTime) {
    makeGroup(1);
    loop.runSync([&] { player->startLive(); });
    for (int i = 0; i < 5; ++i) {
        refresh();
    }
    const auto connection = device.waitForConnection(0);
    ASSERT_TRUE(connection);
    const Time lostAt = time->now();
    const auto dropped = std::chrono::steady_clock::now();
    connection->close();
    ASSERT_TRUE(device.waitForConnection(1, std::chrono::milliseconds(kWait)))
        << "the retriever never came back";
    const auto back = std::chrono::steady_clock::now() - dropped;
    EXPECT_GE(back, std::chrono::microseconds(kReconnect.totalMicroseconds()));
    EXPECT_LT(back, std::chrono::microseconds(kReconnect.totalMicroseconds()) + 5s);
    ASSERT_TRUE(testing::waitOnLoop(
        loop,
        [&] {
            time->advance(kFrame);
            cameras[0].renderer->present();
            const Time shownNow = cameras[0].renderer->getCurrentTime();
            return shownNow > lostAt + kFrame;
        },
        kWait))
        << "nothing of the device's present was shown after the reconnect";
    loop.runSync([&] {
        EXPECT_TRUE(player->isLive());
        EXPECT_EQ(player->countStreamsWithMedia(), 1u);
    });
    // The resumed live stream may begin with the picture that was on screen when
    // the connection dropped: it may show once more, but nothing older ever does.
    const auto all = shown(0);
    size_t repeats = 0;
    for (size_t i = 1; i < all.size(); ++i) {
        EXPECT_GE(all[i].frameTime, all[i - 1].frameTime) << "no picture backwards";
        repeats += all[i].frameTime == all[i - 1].frameTime ? 1 : 0;
    }
    EXPECT_LE(repeats, 1u) << "only the picture at the reconnect may show twice";
}

// Recorded playback at twice the speed, two seconds behind the present: once the
// device says the stream is live, the group catches up and switches to live when
// its clock reaches the present, and not before.
TEST_F(MultiVideoPlayerDeviceTest, FastRecordedPlaybackCatchesUpToLive) {
    const Time present = time->now();
    timeline.begin = static_cast<int64_t>((present - Duration::seconds(60)).toTimestamp());
    // A recording that reaches the present.
    timeline.pictures = 1'600;
    makeGroup();
    startAt(present - Duration::seconds(2));
    loop.runSync([&] { player->setSpeed(2.0); });
    refresh();
    for (size_t i = 0; i < kCameras; ++i) {
        const auto connection = device.waitForConnection(i);
        ASSERT_TRUE(connection);
        ASSERT_TRUE(
            connection->sendLiveStatus(true, static_cast<int64_t>(time->now().toTimestamp())));
    }
    // Half-way the group still plays the recording.
    for (int i = 0; i < 25; ++i) {
        refresh();
        expectInStep();
    }
    loop.runSync([&] { EXPECT_FALSE(player->isLive()); });
    for (int i = 0; i < 40; ++i) {
        refresh();
    }
    EXPECT_TRUE(testing::waitOnLoop(
        loop, [&] { return player->isLive(); }, kWait))
        << diagnostics();
    loop.runSync([&] { EXPECT_EQ(player->getSpeed(), 1.0); });
}

}  // namespace
}  // namespace quorvel
