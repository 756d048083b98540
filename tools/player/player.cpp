/*
 * Runs one timed playback of several cameras and turns it into an exit code. runPlayer collects
 * one address per camera, from the given device or from simulators it creates, then builds the
 * decoders and sample buffers and hands them to a Session. The session adds its cameras to one
 * player group, starts two timers and leaves the work to the reactor, whose run() blocks. The end
 * timer's finish() prints the final figures, settles the result, takes the cameras down and stops
 * the reactor, which lets runPlayer return.
 */
#include "tools/player/player.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/delegate.h"
#include "foundation/base/time_provider.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/log/logger.h"
#include "foundation/reactor/asio_reactor.h"
#include "foundation/reactor/reactor_timer.h"
#include "foundation/reactor/thread_pool_executor.h"
#include "playback/player/multi_video_player.h"
#include "playback/stream/generic_stream_controller.h"
#include "playback/timing/default_render_timing_strategy_factory.h"
#include "playback/timing/synching_render_timing_manager.h"
#include "tests/support/device/device_simulator.h"
#include "tests/support/player/camera_media.h"
#include "tests/support/player/player_camera.h"
#include "tests/support/player/pool_decoder_factory.h"
#include "tests/support/player/timing_tap.h"
#include "tests/support/reference_media.h"
#include "tools/player/png_writer.h"
#include "tools/player/stream_report.h"

namespace quorvel {

namespace {

using testing::device::DeviceSimulator;
using testing::device::RecordedTimeline;
using testing::device::SimulatedMedia;
using testing::device::StreamOptions;

const Logger kLog("player");

constexpr Duration kReportInterval = Duration::seconds(1);
// Sample buffers of the socket connections.
constexpr size_t kBufferPoolBlocks = 1024;
// The simulated cameras' pictures, looped.
constexpr int kPictureWidth = 320;
constexpr int kPictureHeight = 240;
constexpr int kMediaSeconds = 2;
// The simulator's recording reaches this far before and after what is played.
constexpr int64_t kRecordingMarginSeconds = 10;

// The simulated devices: one per DeviceSimulator::kMaxConnections cameras, each
// looping the reference media live and holding a recording for --from.
class Simulators {
public:
    // Throws when the media tool is missing, before a device is made. All devices share one loaded
    // copy of the media, and a timeline is added only when a start time was given.
    Simulators(const PlayerOptions& options, const Time& now) {
        if (!testing::referenceMediaAvailable()) {
            throw std::runtime_error(std::string("the simulator's media needs ") +
                                     testing::kReferenceMediaTool);
        }
        const testing::CameraMedia files =
            testing::makeCameraMedia(directory_, kPictureWidth, kPictureHeight, kMediaSeconds);
        auto media = std::make_shared<SimulatedMedia>();
        media->loadH264(files.h264Path);
        media->loadMulaw(files.mulawPath);
        StreamOptions stream;
        stream.liveLoop = true;
        if (options.from) {
            stream.timeline = recording(options, now);
        }
        // Rounds up, so a partly filled device still counts: with a limit of 4 connections, 5
        // cameras need (5 + 3) / 4 = 2 devices.
        const size_t count =
            (static_cast<size_t>(options.cameras) + DeviceSimulator::kMaxConnections - 1) /
            DeviceSimulator::kMaxConnections;
        for (size_t i = 0; i < count; ++i) {
            devices_.push_back(std::make_unique<DeviceSimulator>());
            devices_.back()->streamOnStart(media, stream);
        }
    }

    // Camera numbers start at 1, hence the subtraction: with a limit of 4, cameras 1 to 4 map to
    // device 0 and camera 5 to device 1. A number above options.cameras may index past the end.
    SocketAddress addressFor(uint32_t camera) const {
        const DeviceSimulator& device = *devices_[(camera - 1) / DeviceSimulator::kMaxConnections];
        return SocketAddress(inet::IPv4, device.host(), device.port());
    }

private:
    // Places the recording around the part to be played, in microseconds. For 30 seconds of
    // playback it begins 10 s before the start time and holds (30 + 20) * picturesPerSecond
    // pictures, unless that exceeds kMaxPictures; the cap shortens the end and leaves the
    // beginning where it is.
    static RecordedTimeline recording(const PlayerOptions& options, const Time& now) {
        const Time from = options.from->resolve(now);
        RecordedTimeline timeline;
        timeline.begin = static_cast<int64_t>(from.toTimestamp()) -
                         kRecordingMarginSeconds * Duration::kMicrosPerSecond;
        const auto pictures = static_cast<size_t>(options.seconds + 2 * kRecordingMarginSeconds) *
                              timeline.picturesPerSecond;
        timeline.pictures = std::min(pictures, RecordedTimeline::kMaxPictures);
        return timeline;
    }

    // Declared before devices_, so it is destroyed after them.
    testing::TempDir directory_;
    std::vector<std::unique_ptr<DeviceSimulator>> devices_;
};

// One playback from start to exit code. It is started once, and its result counts only after the
// reactor has run.
class Session {
public:
    // The parameter is moved from first, so the later initialisers read reactor_; this relies on
    // the order in which the members are declared. The tap wraps the real timing manager, and the
    // same object goes to the player group and to figures().
    Session(const PlayerOptions& options, std::shared_ptr<AsioReactor> reactor)
        : options_(options),
          reactor_(std::move(reactor)),
          timing_(std::make_shared<TimingTap>(std::make_shared<SynchingRenderTimingManager>(
              reactor_->timeProvider(),
              std::make_shared<DefaultRenderTimingStrategyFactory>(reactor_->timeProvider())))),
          group_(std::make_unique<MultiVideoPlayer>(reactor_, timing_)),
          reportTimer_(reactor_),
          endTimer_(reactor_) {}

    void start(const std::vector<SocketAddress>& addresses,
               const std::shared_ptr<DecoderFactory>& decoders,
               const std::shared_ptr<SamplePool>& samples) {
        // Camera i + 1 plays address i. All cameras join the group before it is told to start.
        for (size_t i = 0; i < addresses.size(); ++i) {
            cameras_.push_back(std::make_unique<PlayerCamera>(
                reactor_, decoders, samples, addresses[i], static_cast<uint32_t>(i + 1)));
            group_->add(cameras_.back()->controller());
            cameras_.back()->start();
        }
        if (options_.from) {
            // The clock has moved on since Simulators resolved the same option, so a start time
            // relative to now comes out slightly later here; the recording's margins leave room
            // for that.
            const Time from = options_.from->resolve(reactor_->timeProvider()->now());
            logf(kLog, log::Info, "Playing the recording from %s", from);
            group_->start(from, false, makeDelegate<&Session::onStarted>(this));
        } else {
            logf(kLog, log::Info, "Playing live");
            group_->startLive();
        }
        reportTimer_.start(
            kReportInterval, [this] { report(); }, true);
        // The seconds count from this call, so connecting and waiting for the first picture use up
        // part of them.
        endTimer_.start(
            Duration::seconds(options_.seconds), [this] { finish(); }, false);
    }

    int result() const { return result_; }

private:
    // Only logs: missing the start time neither ends the run nor changes the result.
    void onStarted(bool reached) {
        logf(kLog, reached ? log::Info : log::Warning, "The recording %s the start time",
             reached ? "reached" : "did not reach");
    }

    // Keeps the order of cameras_, which lets finish() match figures and cameras by index.
    std::vector<StreamFigures> figures() const {
        std::vector<StreamFigures> all;
        for (const auto& camera : cameras_) {
            all.push_back(camera->figures(*timing_));
        }
        return all;
    }

    void report() {
        for (const auto& camera : cameras_) {
            camera->checkSpeed();
        }
        std::fputs(report_.lines(figures()).c_str(), stdout);
        std::fflush(stdout);
    }

    // Writes one file per camera, such as camera-3.png. A camera without a frame is skipped with a
    // warning; a failed write sets the result to 1, but the remaining pictures are still tried.
    void savePictures() {
        for (const auto& camera : cameras_) {
            const std::string path =
                options_.savePngDirectory + "/camera-" + std::to_string(camera->number()) + ".png";
            const MediaFramePtr frame = camera->currentFrame();
            if (!frame) {
                logf(kLog, log::Warning, "camera-%d showed no frame, so %s is not written",
                     camera->number(), path);
                continue;
            }
            try {
                writePng(frame, path);
                logf(kLog, log::Info, "Saved %s", path);
            } catch (const std::exception& error) {
                logf(kLog, log::Error, "Could not save %s: %s", path, error.what());
                result_ = 1;
            }
        }
    }

    void finish() {
        // Cancelled first, so that no periodic report follows the final one.
        reportTimer_.cancel();
        // Taken once, before anything stops, so the final lines, the summary and the result agree.
        const std::vector<StreamFigures> last = figures();
        std::fputs(report_.lines(last, "final ").c_str(), stdout);
        std::printf("%s\n", StreamReport::summary(last, options_.seconds).c_str());
        std::fflush(stdout);
        // Assigned before savePictures(), which may turn a 0 into a 1; the other order would lose
        // a failed write.
        result_ = StreamReport::everyStreamShowed(last) ? 0 : 1;
        for (size_t i = 0; i < cameras_.size(); ++i) {
            if (last[i].shown == 0) {
                GenericStreamController& stream = *cameras_[i]->controller();
                logf(kLog, log::Error,
                     "camera-%d showed no frames: media status %s, stream error %s",
                     cameras_[i]->number(), toText(stream.getMediaStatus()),
                     toText(stream.getStreamError()));
            }
        }
        if (!options_.savePngDirectory.empty()) {
            savePictures();
        }
        // The cameras stop and leave the group before they are destroyed, because the group was
        // given their controllers.
        for (const auto& camera : cameras_) {
            camera->stop();
        }
        group_->removeAll();
        cameras_.clear();
        reactor_->stop();
    }

    // Held by reference, so the caller's options must outlive the session.
    const PlayerOptions& options_;
    const std::shared_ptr<AsioReactor> reactor_;
    const std::shared_ptr<TimingTap> timing_;
    std::unique_ptr<MultiVideoPlayer> group_;
    std::vector<std::unique_ptr<PlayerCamera>> cameras_;
    StreamReport report_;
    ReactorTimer reportTimer_;
    ReactorTimer endTimer_;
    // Stays a failure until finish() has judged the streams.
    int result_ = 1;
};

}  // namespace

int runPlayer(const PlayerOptions& options) {
    auto reactor = std::make_shared<AsioReactor>();
    std::unique_ptr<Simulators> simulators;
    std::vector<SocketAddress> addresses;
    for (int camera = 1; camera <= options.cameras; ++camera) {
        if (options.device) {
            // With a device, all entries are the same address, and the cameras differ only in the
            // number the session gives them.
            addresses.emplace_back(inet::IPv4, options.device->host, options.device->port);
        } else {
            // Created at the first camera that needs it, so playing a device does not require the
            // media tool.
            if (!simulators) {
                simulators = std::make_unique<Simulators>(options, reactor->timeProvider()->now());
            }
            addresses.push_back(simulators->addressFor(static_cast<uint32_t>(camera)));
        }
    }
    // hardware_concurrency() may return 0 when the count is unknown; the pool then still gets two
    // threads.
    const auto threads = std::max(2u, std::thread::hardware_concurrency());
    const auto executor = std::make_shared<ThreadPoolExecutor>(threads);
    const auto samples =
        std::make_shared<SamplePool>(std::make_shared<BufferPool>(kBufferPoolBlocks));
    const auto decoders = std::make_shared<PoolDecoderFactory>(reactor, executor);
    int result = 1;
    {
        // The inner scope destroys the session before the decoders, samples and simulators that
        // its cameras use.
        Session session(options, reactor);
        session.start(addresses, decoders, samples);
        reactor->run();
        result = session.result();
    }
    return result;
}

}  // namespace quorvel
