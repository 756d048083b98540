// One camera stream end to end: the simulated device on loopback TCP, the stream
// retriever, the stream controller with its demultiplexer and track buffers, a
// render controller per track decoding on a real decoder pool, and recording
// renderers. The reactor's timers run on the real clock; no render clock is set,
// so every decoded frame is handed on at once.

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/retriever/ryx_stream_retriever.h"
#include "decode/driver/ffmpeg_decoder_driver.h"
#include "decode/pool/thread_pool_decoder.h"
#include "decode/testing/reference_decoding.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/net/asio_socket_factory.h"
#include "foundation/reactor/thread_pool_executor.h"
#include "playback/control/generic_render_controller.h"
#include "playback/render/testing/recording_renderer.h"
#include "playback/stream/generic_stream_controller.h"
#include "ryx/connect/socket_ryx_connect_client.h"
#include "tests/support/device/device_simulator.h"
#include "tests/support/device/stream_request.h"
#include "tests/support/loop_wait.h"
#include "tests/support/peer_required.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/reference_media.h"
#include "tests/support/stream_controller_doubles.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::RecordingRenderer;
using testing::device::DeviceSimulator;
using testing::device::MediaLayout;
using testing::device::RecordedTimeline;
using testing::device::SimulatedMedia;
using testing::device::StreamOptions;
using testing::device::StreamRequest;

// Upper bound of each wait for the device and the decoders, which run in real time. A wait that
// reaches it fails its test.
constexpr auto kWait = 30s;
// Start of the recorded timeline. The seek tests count from it, so their targets are this time
// plus 1, 1.5 or 60 seconds.
constexpr int64_t kBegin = 1'700'000'000'000'000;
constexpr size_t kPoolThreads = 2;
// The control message that starts a stream.
constexpr uint16_t kStartStream = 1;

// The simulator's media and the ffmpeg CLI's MD5 of each of its pictures.
struct Reference {
    // Null when the reference media could not be made; SetUp checks this before it builds
    // anything.
    std::shared_ptr<const SimulatedMedia> media;
    // In display order: entry i belongs to the i-th picture the renderer is handed, which the live
    // test relies on.
    std::vector<std::string> md5s;
};

// Made at the first call and kept for the process, so ffmpeg runs once however many tests use it.
// The local static also makes a concurrent first call wait for the finished value.
const Reference& reference() {
    static const Reference made = [] {
        Reference loaded;
        if (testing::referenceMediaAvailable()) {
            // The generated files are tied to this object, so both loads and the MD5 run have to
            // stay inside this block.
            const testing::TempDir directory;
            const testing::ReferenceMedia files = testing::makeReferenceMedia(directory);
            auto media = std::make_shared<SimulatedMedia>();
            media->loadH264(files.h264Path);
            media->loadMulaw(files.mulawPath);
            // Filled through a pointer to non-const and shared as const from here on, because
            // every test streams the same object.
            loaded.media = media;
            loaded.md5s =
                testing::frameMd5s(testing::ffmpeg({"-i", files.h264Path, "-f", "framemd5", "-"}));
        }
        return loaded;
    }();
    return made;
}

// Gives each track its own decoder while all of them decode on one executor and report to one
// reactor.
class PoolDecoderFactory final : public DecoderFactory {
public:
    PoolDecoderFactory(std::shared_ptr<Reactor> reactor, std::shared_ptr<Executor> executor)
        : reactor_(std::move(reactor)), executor_(std::move(executor)) {}
    std::shared_ptr<Decoder> createDecoder(mtype::MediaType mediaType,
                                           mtype::CodecType codecType) override {
        // The driver is created per call as well: two tracks share threads but no driver object.
        return std::make_shared<ThreadPoolDecoder>(
            reactor_, executor_, std::make_shared<ffmpeg::FfmpegDecoderDriver>(mediaType, nullptr),
            mediaType, codecType);
    }

private:
    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<Executor> executor_;
};

class Recorder final : public StreamController::Observer {
public:
    void onLiveStatus(StreamController&, const LiveStatus& status) override {
        live.push_back(status.isLive);
    }
    // The notification carries no value, so the status is read inside the callback. What is stored
    // is the status at that moment, and a notification without a change would show up as a
    // repeated entry.
    void onMediaStatusChanged(StreamController& controller) override {
        statuses.push_back(controller.getMediaStatus());
    }
    std::vector<bool> live;
    std::vector<mediastat::MediaStatus> statuses;
};

// Target of a seek's delegate, which is built from this object's address, so it has to stay alive
// until the seek has reported. The calls are counted so that a second report is noticed. The
// initial Idle differs from both statuses the tests expect, so an unreported seek cannot pass for
// a finished one.
struct SeekResult {
    int calls = 0;
    Time reached;
    mediastat::MediaStatus status = mediastat::Idle;
    void done(StreamController&, const Time& time, mediastat::MediaStatus s) {
        ++calls;
        reached = time;
        status = s;
    }
};

class StreamControllerDeviceTest : public ::testing::Test {
protected:
    // Builds the whole chain on the reactor thread, since the stream controller may only be used
    // there. No stream is started: each test first tells the device what to send and then calls
    // startLive or seek.
    void SetUp() override {
        TARVO_REQUIRE_AVAILABLE(reference().media != nullptr, testing::kReferenceMediaTool);
        loop.runSync([&] {
            RetrieverSettings settings;
            // Both values are small against kWait, so a start that has to be repeated still fits
            // well inside one wait.
            settings.reconnectInterval = Duration::milliseconds(100);
            settings.startResponseTimeout = Duration::milliseconds(500);
            auto client = std::make_shared<SocketRyxConnectClient>(
                loop.reactor(), std::make_shared<AsioSocketFactory>(loop.reactor()), samplePool,
                SocketAddress(inet::IPv4, "127.0.0.1", device.port()));
            auto retriever = std::make_shared<RyxStreamRetriever>(
                loop.reactor(), client, "camera-1", "main", Uri("rtsp://cam/main"), settings);
            // One factory serves both tracks, so their decoders compete for the same kPoolThreads
            // threads.
            const auto decoders = std::make_shared<PoolDecoderFactory>(loop.reactor(), executor);
            video =
                std::make_shared<GenericRenderController>(loop.reactor(), videoRenderer, decoders);
            audio =
                std::make_shared<GenericRenderController>(loop.reactor(), audioRenderer, decoders);
            controller = std::make_unique<GenericStreamController>(loop.reactor(), retriever, 1);
            // Both render controllers are registered before a test can start the stream, so the
            // first data of either track already finds its own.
            controller->addRenderController(mtype::Video, video);
            controller->addRenderController(mtype::Audio, audio);
            // The observer is not owned. TearDown destroys the controller while the fixture, and
            // with it the observer, still exists.
            controller->setObserver(&observer);
        });
    }
    // Destroys on the reactor thread what was built there, the stream controller before the render
    // controllers it drives. If SetUp ended at its media check, the pointers are null and the
    // resets do nothing.
    void TearDown() override {
        loop.runSync([&] {
            controller.reset();
            video.reset();
            audio.reset();
        });
        // Work already posted to the loop runs now, while the fixture's members still exist,
        // instead of during their destruction.
        testing::drainLoop(loop);
    }

    // Collects the elements that carry a frame and leaves out those without, such as the end of
    // the data, so an index in the result is a picture number. The renderer's list is read on the
    // reactor thread and copied, so the caller can examine it while the loop runs on.
    std::vector<RenderElement> pictures() {
        std::vector<RenderElement> found;
        loop.runSync([&] {
            for (const RenderElement& element : videoRenderer->taken()) {
                if (element.frame) {
                    found.push_back(element);
                }
            }
        });
        return found;
    }
    // Waits for at least this many pictures, counting afresh at each check. More may have arrived
    // by the time it returns, so a test that needs the exact number drains the loop and counts
    // again.
    bool waitForPictures(size_t count) {
        return testing::waitOnLoop(
            loop,
            [&] {
                size_t n = 0;
                for (const RenderElement& element : videoRenderer->taken()) {
                    n += element.frame ? 1 : 0;
                }
                return n >= count;
            },
            kWait);
    }
    // What a renderer reports once it has shown its last frame.
    void reportShown() {
        loop.runSync([&] {
            // Searched from the back because the newest element may be the end of the data, which
            // has no frame to report.
            const std::vector<RenderElement> taken = videoRenderer->taken();
            const auto last = std::find_if(taken.rbegin(), taken.rend(),
                                           [](const RenderElement& e) { return e.frame; });
            // Guards the dereference below. A failed ASSERT inside the lambda leaves only the
            // lambda: the test is marked as failed but goes on.
            ASSERT_NE(last, taken.rend());
            // Time and session id are taken from the frame itself, so the report names the session
            // that produced the picture.
            videoRenderer->renderHandler()->onFrameRendered(
                Time(), last->frame->getSampleInfo().time, last->frame->getSampleInfo().sessionId);
        });
    }
    // Has to be called before the seek that starts the stream. The tests use 100 pictures, which
    // must be enough to cover a target 1.5 s in and few enough that 60 s lies past the end.
    void playTimeline(size_t count) {
        StreamOptions options;
        RecordedTimeline timeline;
        timeline.begin = kBegin;
        timeline.pictures = count;
        options.timeline = timeline;
        device.streamOnStart(reference().media, options);
    }

    // Members are destroyed in reverse order, so the device and the loop, declared first, outlive
    // the executor, the pools and the controllers that use them.
    DeviceSimulator device;
    testing::ReactorThread loop;
    std::shared_ptr<ThreadPoolExecutor> executor =
        std::make_shared<ThreadPoolExecutor>(kPoolThreads);
    std::shared_ptr<BufferPool> buffers = std::make_shared<BufferPool>(1024);
    std::shared_ptr<SamplePool> samplePool = std::make_shared<SamplePool>(buffers);
    std::shared_ptr<RecordingRenderer> videoRenderer = std::make_shared<RecordingRenderer>();
    std::shared_ptr<RecordingRenderer> audioRenderer = std::make_shared<RecordingRenderer>();
    std::shared_ptr<GenericRenderController> video;
    std::shared_ptr<GenericRenderController> audio;
    std::unique_ptr<GenericStreamController> controller;
    Recorder observer;
};

TEST_F(StreamControllerDeviceTest, LiveStartShowsEveryPictureOnceInOrder) {
    const std::vector<std::string>& md5s = reference().md5s;
    // With an empty list the wait for zero pictures would succeed at once and nothing would be
    // compared.
    ASSERT_FALSE(md5s.empty());
    // The end of the data flushes the decoder, so its last pictures come out too.
    StreamOptions options;
    options.endWithNoMoreData = true;
    // Set before startLive, because the device uses these options when the start request arrives.
    device.streamOnStart(reference().media, options);
    loop.runSync([&] { controller->startLive(); });
    ASSERT_TRUE(waitForPictures(md5s.size())) << pictures().size() << " pictures shown";
    // Nothing more arrives: the device sent the reference once.
    testing::drainLoop(loop);
    const std::vector<RenderElement> shown = pictures();
    // The wait above proves only that enough pictures came; after the drain this also rules out
    // extra ones.
    ASSERT_EQ(shown.size(), md5s.size());
    // The device stamps its pictures in sending order, which B-frames make differ
    // from display order: each time comes once, in whatever order.
    std::set<Time> times;
    for (size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(testing::pictureMd5(*shown[i].frame), md5s[i]) << "picture " << i;
        // A set drops duplicates: times 0, 80 and 40 leave three entries whatever their order,
        // while a picture shown twice with one time would leave fewer entries than pictures.
        times.insert(shown[i].frame->getSampleInfo().time);
    }
    EXPECT_EQ(times.size(), shown.size()) << "no picture twice";
    loop.runSync([&] {
        const auto taken = videoRenderer->taken();
        // Calling back() on an empty vector is undefined, so the check has to come first.
        ASSERT_FALSE(taken.empty());
        EXPECT_FALSE(taken.back().frame) << "the end of the data comes after the last picture";
    });
    // Audio is decoded and handed on independently of the pictures, so it may still be on its way
    // here. One element is enough.
    EXPECT_TRUE(testing::waitOnLoop(
        loop, [&] { return !audioRenderer->taken().empty(); }, kWait))
        << "the audio track plays too";

    reportShown();
    loop.runSync([&] {
        EXPECT_TRUE(controller->isLive());
        EXPECT_EQ(controller->getMediaStatus(), mediastat::MediaPresent);
        EXPECT_EQ(controller->getStreamError(), streamerror::NoError);
        // Protects front() and back() and asks for two separate notifications. Only the first and
        // the last status are fixed; what lies between is left open.
        ASSERT_GE(observer.statuses.size(), 2u);
        EXPECT_EQ(observer.statuses.front(), mediastat::Starting);
        EXPECT_EQ(observer.statuses.back(), mediastat::MediaPresent);
    });
}

TEST_F(StreamControllerDeviceTest, SeekInARecordingReachesItsTarget) {
    playTimeline(100);
    const Time target = Time(static_cast<uint64_t>(kBegin)) + Duration::milliseconds(1'500);
    SeekResult result;
    loop.runSync([&] {
        controller->seek(target, dir::Forwards, false, makeDelegate<&SeekResult::done>(&result));
    });
    // Ends at the first report; the count is then compared with exactly one on the reactor thread,
    // where no report can come in between.
    ASSERT_TRUE(testing::waitOnLoop(
        loop, [&] { return result.calls > 0; }, kWait));
    loop.runSync([&] {
        EXPECT_EQ(result.calls, 1);
        EXPECT_EQ(result.status, mediastat::MediaPresent);
        // Together with the next check this accepts 1.5 s up to, but not including, 2.5 s after
        // kBegin.
        EXPECT_GE(result.reached, target);
        // The device starts at a key picture; the step shows the first at or after
        // the target.
        EXPECT_LT(result.reached, target + Duration::seconds(1));
        EXPECT_FALSE(controller->isLive());
        EXPECT_EQ(controller->getMediaStatus(), mediastat::MediaPresent);
    });
    const std::vector<RenderElement> shown = pictures();
    ASSERT_FALSE(shown.empty());
    // Decoding has to begin at a key picture, which may lie before the target. Pictures decoded on
    // the way must be dropped before the renderer, so the first one it gets is checked.
    EXPECT_GE(shown.front().frame->getSampleInfo().time, target)
        << "nothing before the target is shown";
}

TEST_F(StreamControllerDeviceTest, SeekPastTheEndOfARecordingCompletes) {
    playTimeline(100);
    const Time begin = Time(static_cast<uint64_t>(kBegin));
    // Before any track exists the end reaches the controller itself; once the
    // tracks exist it reaches it through the video render controller's step.
    for (const bool tracksExist : {false, true}) {
        // The order of the rounds matters, as both use the same controller: the first must run
        // before any media has created tracks, and the second creates them with a seek into the
        // recording.
        SCOPED_TRACE(tracksExist ? "tracks exist" : "no track yet");
        if (tracksExist) {
            SeekResult into;
            loop.runSync([&] {
                controller->seek(begin + Duration::seconds(1), dir::Forwards, false,
                                 makeDelegate<&SeekResult::done>(&into));
            });
            ASSERT_TRUE(testing::waitOnLoop(
                loop, [&] { return into.calls > 0; }, kWait));
            // Without media here no track would exist, and the second round would take the same
            // path as the first.
            ASSERT_EQ(into.status, mediastat::MediaPresent);
        }
        // New in each round, so the count of one covers this seek alone and not the one to 1 s.
        SeekResult result;
        loop.runSync([&] {
            controller->seek(begin + Duration::seconds(60), dir::Forwards, false,
                             makeDelegate<&SeekResult::done>(&result));
        });
        ASSERT_TRUE(testing::waitOnLoop(
            loop, [&] { return result.calls > 0; }, kWait));
        loop.runSync([&] {
            EXPECT_EQ(result.calls, 1);
            EXPECT_EQ(result.status, mediastat::NoMediaPresent);
            EXPECT_EQ(controller->getMediaStatus(), mediastat::NoMediaPresent);
            EXPECT_EQ(observer.statuses.back(), mediastat::NoMediaPresent);
        });
    }
}

TEST_F(StreamControllerDeviceTest, ClockChangeRestartsTheDeviceStreamInItsNewForm) {
    playTimeline(100);
    const Time begin = Time(static_cast<uint64_t>(kBegin));
    const auto time = std::make_shared<testing::ManualTimeProvider>(begin);
    const auto timing = std::make_shared<testing::FakeTimingManager>(time);
    // The clock stands at the seek's target, inside the recording, so the restarts that follow a
    // clock change have a time with media to start from.
    timing->clock->setTime(begin + Duration::seconds(1));
    SeekResult result;
    loop.runSync([&] {
        // Set before the seek, so the first request is already made with this clock.
        controller->setRenderTimingManager(timing, 5);
        controller->seek(begin + Duration::seconds(1), dir::Forwards, false,
                         makeDelegate<&SeekResult::done>(&result));
    });
    // One start request the device must receive. The first row is the seek's own request, the
    // other two are restarts caused by a clock change.
    struct Change {
        // Applied to the clock from the second row on; in the first it only labels the trace.
        double speed;
        StreamRequest::Form form;
        bool backwards;
        std::chrono::seconds interval;
    };
    const Change changes[] = {
        {1.0, StreamRequest::Form::Recorded, false, 0s},
        {8.0, StreamRequest::Form::KeyPictures, false, 1s},
        {-8.0, StreamRequest::Form::KeyPictures, true, 1s},
    };
    uint32_t session = 0;
    for (size_t i = 0; i < std::size(changes); ++i) {
        const Change& change = changes[i];
        SCOPED_TRACE(::testing::Message() << "speed " << change.speed);
        if (i > 0) {
            loop.runSync([&] {
                timing->clock->setSpeed(change.speed);
                // The test plays the player's part here: it changes the shared clock and then
                // tells the controller.
                controller->onRenderClockChanged();
            });
        }
        // The device's record is cumulative, so row i waits for i + 1 starts and reads entry i:
        // the third row waits for three and reads index 2.
        ASSERT_TRUE(device.received().waitForControls(kStartStream, i + 1, kWait));
        const auto request = StreamRequest::read(device.received().controls(kStartStream)[i]);
        EXPECT_EQ(request.form, change.form);
        EXPECT_EQ(request.backwards, change.backwards);
        // The sign of the speed changes only the direction: 8 and -8 both ask for key pictures one
        // second apart.
        EXPECT_EQ(request.interval, change.interval);
        JsonBuilder diagnostics;
        loop.runSync([&] { controller->writeDiagnostics(diagnostics); });
        const std::string text = diagnostics.toString();
        // The searched key, with its quotes and colon, is 12 characters long, so the offset lands
        // on the value. stoul stops at the first character that is no digit: "sessionId":7, gives
        // 7.
        const uint32_t now =
            static_cast<uint32_t>(std::stoul(text.substr(text.find("\"sessionId\":") + 12)));
        // Counting from zero, the three rows must see sessions 1, 2 and 3. A change that restarted
        // the stream twice would skip a number and fail too.
        EXPECT_EQ(now, session + 1) << "every restart is a new session";
        session = now;
    }
}

TEST_F(StreamControllerDeviceTest, StopLeavesTheStreamAndItsRenderControllersIdle) {
    device.streamOnStart(reference().media, StreamOptions{});
    loop.runSync([&] { controller->startLive(); });
    // A picture has gone all the way through, so stop meets a running stream with tracks and
    // decoders at work.
    ASSERT_TRUE(waitForPictures(1));
    const size_t notified = observer.statuses.size();
    loop.runSync([&] {
        // The checks run in the same reactor call as stop, so they see the state it leaves behind
        // and not one reached by later work.
        controller->stop();
        EXPECT_EQ(controller->getMediaStatus(), mediastat::Idle);
        EXPECT_EQ(controller->getStreamError(), streamerror::NoError);
        // Stopping has to reach the render controller of each track, not just the stream's own
        // status.
        EXPECT_EQ(video->getMediaStatus(), mediastat::Idle);
        EXPECT_EQ(audio->getMediaStatus(), mediastat::Idle);
        EXPECT_EQ(observer.statuses.size(), notified) << "stop notifies nothing";
    });
}

}  // namespace
}  // namespace quorvel
