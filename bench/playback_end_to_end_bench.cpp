// Simulated 1080p H.264 cameras at 25 pictures a second played live end to end on
// the real clock: from the device simulator over loopback TCP through the stream
// retriever, the stream controllers and render controllers, decoding on the pool,
// to headless displays. Once with key and predicted pictures only and once with
// B-frames (a pyramid of three, sixteen reference pictures), which the device
// sends in decode order and the decoder reorders.
//
// Each reports the 99th percentile of |shown - due| over every picture shown
// (goal with 16 streams on a quiet machine: at most 2 ms), the mean playback
// speed per stream from the speed monitors, the mean live latency from the
// simulator's stamp to the showing, the pictures shown, late and dropped per
// stream and the share of the pictures between each stream's first and last shown
// that were shown (goal: at least 99%, with B-frames too). And the process CPU per
// picture decoded, as pictures per CPU second, against two ffmpeg CLI references
// decoding the same clip on one thread each, looped through its container (the
// CLI does not loop a raw H.264 stream) and counted from the CLI's own progress
// report: one decoding flat out, and one per stream at once at the camera's rate
// (-re), as the engine decodes pictures that come paced.
//
// The simulators run in a child process, so that the CPU counted is the engine's.
// `--streams N` (default 16) and `--seconds S` (default 10) size the run; CI's
// short pass plays fewer.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_ratio.h"
#include "bench/loopback_pumps.h"
#include "bench/reactor_loop.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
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

extern char** environ;

namespace {

using namespace quorvel;
using bench::check;
using testing::device::DeviceSimulator;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// The clip the simulators loop; the references decode it looped as long as a run.
constexpr int kClipSeconds = 2;
constexpr int64_t kPictureMicros = 1'000'000 / testing::CameraMedia::kPicturesPerSecond;
constexpr size_t kBufferPoolBlocks = 16 * 1024;
constexpr Duration kSpeedCheckInterval = Duration::seconds(1);

int streamCount = 16;
int playSeconds = 10;

using Pictures = testing::CameraMedia::Pictures;

// A clip, made once with the ffmpeg CLI.
struct Clip {
    explicit Clip(Pictures pictures)
        : media(testing::makeCameraMedia(directory, kWidth, kHeight, kClipSeconds, pictures)) {}

    testing::TempDir directory;
    testing::CameraMedia media;
};

const Clip& clip(Pictures pictures) {
    if (pictures == Pictures::WithBFrames) {
        static const Clip withBFrames(Pictures::WithBFrames);
        return withBFrames;
    }
    static const Clip plain(Pictures::KeyAndPredicted);
    return plain;
}

double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The simulated devices in a child process that serves until its pipe closes.
class SimulatorProcess {
public:
    SimulatorProcess(int streams, const Clip& clip) {
        int ports[2];
        int hold[2];
        check(pipe(ports) == 0 && pipe(hold) == 0, "pipes");
        const size_t devices =
            (static_cast<size_t>(streams) + DeviceSimulator::kMaxConnections - 1) /
            DeviceSimulator::kMaxConnections;
        pid_ = fork();
        check(pid_ >= 0, "fork");
        if (pid_ == 0) {
            close(ports[0]);
            close(hold[1]);
            serve(clip, devices, ports[1], hold[0]);
        }
        close(ports[1]);
        close(hold[0]);
        holdFd_ = hold[1];
        ports_.resize(devices);
        const auto bytes = static_cast<ssize_t>(sizeof(int) * devices);
        check(read(ports[0], ports_.data(), static_cast<size_t>(bytes)) == bytes,
              "simulator ports");
        close(ports[0]);
    }
    ~SimulatorProcess() {
        close(holdFd_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;

    SocketAddress addressFor(int stream) const {
        return SocketAddress(
            inet::IPv4, "127.0.0.1",
            ports_[static_cast<size_t>(stream) / DeviceSimulator::kMaxConnections]);
    }

private:
    [[noreturn]] static void serve(const Clip& clip, size_t devices, int portsFd, int holdFd) {
        auto media = std::make_shared<testing::device::SimulatedMedia>();
        media->loadH264(clip.media.h264Path);
        media->loadMulaw(clip.media.mulawPath);
        testing::device::StreamOptions options;
        options.liveLoop = true;
        std::vector<std::unique_ptr<DeviceSimulator>> simulators;
        std::vector<int> ports;
        for (size_t i = 0; i < devices; ++i) {
            simulators.push_back(std::make_unique<DeviceSimulator>());
            simulators.back()->streamOnStart(media, options);
            ports.push_back(simulators.back()->port());
        }
        const auto bytes = static_cast<ssize_t>(sizeof(int) * ports.size());
        if (write(portsFd, ports.data(), static_cast<size_t>(bytes)) != bytes) {
            _exit(1);
        }
        char byte = 0;
        while (read(holdFd, &byte, 1) > 0) {
        }
        simulators.clear();
        _exit(0);
    }

    pid_t pid_ = -1;
    int holdFd_ = -1;
    std::vector<int> ports_;
};

struct PlayResult {
    std::vector<Duration> offsets;
    double speedSum = 0;
    int speeds = 0;
    Duration latencySum;
    uint64_t decoded = 0;
    uint64_t shown = 0;
    uint64_t late = 0;
    uint64_t dropped = 0;
    // Pictures stamped from each stream's first shown to its last shown.
    uint64_t between = 0;
    double cpu = 0;
};

// Plays every stream live for the run's length on one reactor; the process CPU is
// counted from the first start to the last stop.
PlayResult play(const SimulatorProcess& devices) {
    bench::ReactorLoop loop;
    const auto executor =
        std::make_shared<ThreadPoolExecutor>(std::max(2u, std::thread::hardware_concurrency()));
    const auto samples =
        std::make_shared<SamplePool>(std::make_shared<BufferPool>(kBufferPoolBlocks));
    const auto decoders = std::make_shared<PoolDecoderFactory>(loop.reactor, executor);
    const auto timeProvider = loop.reactor->timeProvider();
    const auto timing = std::make_shared<TimingTap>(std::make_shared<SynchingRenderTimingManager>(
        timeProvider, std::make_shared<DefaultRenderTimingStrategyFactory>(timeProvider)));
    std::unique_ptr<MultiVideoPlayer> group;
    std::vector<std::unique_ptr<PlayerCamera>> cameras;
    std::unique_ptr<ReactorTimer> ticks;
    bench::DoneFlag done;
    int remaining = playSeconds;
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    loop.sync([&] {
        group = std::make_unique<MultiVideoPlayer>(loop.reactor, timing);
        for (int i = 0; i < streamCount; ++i) {
            cameras.push_back(std::make_unique<PlayerCamera>(loop.reactor, decoders, samples,
                                                             devices.addressFor(i),
                                                             static_cast<uint32_t>(i + 1)));
            group->add(cameras.back()->controller());
            cameras.back()->start();
        }
        group->startLive();
        ticks = std::make_unique<ReactorTimer>(loop.reactor);
        ticks->start(
            kSpeedCheckInterval,
            [&] {
                for (const auto& camera : cameras) {
                    camera->checkSpeed();
                }
                if (--remaining == 0) {
                    ticks->cancel();
                    done.set();
                }
            },
            true);
    });
    check(done.wait(std::chrono::seconds(playSeconds + 60)), "the run's end");
    PlayResult result;
    loop.sync([&] {
        for (const auto& camera : cameras) {
            camera->stop();
            const FrameWatch& watch = camera->watch();
            result.offsets.insert(result.offsets.end(), watch.dueOffsets().begin(),
                                  watch.dueOffsets().end());
            result.decoded += watch.counts().shown + watch.counts().dropped;
            result.shown += watch.counts().shown;
            result.late += watch.counts().late;
            result.dropped += watch.counts().dropped;
            if (watch.counts().shown > 0) {
                const Duration span = watch.lastShownStamp() - watch.firstShownStamp();
                result.between +=
                    static_cast<uint64_t>(span.totalMicroseconds() / kPictureMicros) + 1;
            }
            result.latencySum += watch.meanStampAge();
            if (const auto speed = camera->figures(*timing).speed) {
                result.speedSum += *speed;
                ++result.speeds;
            }
        }
        result.cpu = cpuSeconds(RUSAGE_SELF) - cpuBefore;
        group->removeAll();
        cameras.clear();
        group.reset();
        ticks.reset();
    });
    return result;
}

struct Decoded {
    double cpu = 0;
    uint64_t pictures = 0;
};

// The last "frame=" of an ffmpeg CLI progress report.
uint64_t picturesReported(const std::string& progress) {
    std::ifstream in(progress);
    std::string line;
    uint64_t pictures = 0;
    while (std::getline(in, line)) {
        if (line.rfind("frame=", 0) == 0) {
            pictures = std::strtoull(line.c_str() + 6, nullptr, 10);
        }
    }
    return pictures;
}

// `processes` ffmpeg CLIs at once, each decoding `seconds` of the clip looped on one
// thread, at the camera's rate when `paced`: the CPU seconds they used and the
// pictures they report decoded.
Decoded ffmpegDecodes(const Clip& clip, int processes, int seconds, bool paced) {
    const testing::TempDir reports;
    std::vector<pid_t> running;
    std::vector<std::string> progress;
    const double before = cpuSeconds(RUSAGE_CHILDREN);
    for (int i = 0; i < processes; ++i) {
        progress.push_back(reports.file("progress-" + std::to_string(i) + ".txt"));
        std::vector<std::string> arguments = {"ffmpeg", "-v", "error", "-nostdin"};
        if (paced) {
            arguments.emplace_back("-re");
        }
        for (const std::string& argument :
             {std::string("-stream_loop"), std::string("-1"), std::string("-threads"),
              std::string("1"), std::string("-i"), clip.media.containerPath, std::string("-t"),
              std::to_string(seconds), std::string("-progress"), progress.back(), std::string("-f"),
              std::string("null"), std::string("-")}) {
            arguments.push_back(argument);
        }
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        pid_t pid = 0;
        check(posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) == 0,
              "ffmpeg could not be started");
        running.push_back(pid);
    }
    for (const pid_t pid : running) {
        int status = 0;
        check(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0,
              "ffmpeg failed");
    }
    Decoded decoded;
    decoded.cpu = cpuSeconds(RUSAGE_CHILDREN) - before;
    for (const std::string& report : progress) {
        decoded.pictures += picturesReported(report);
    }
    check(decoded.pictures > 0, "ffmpeg reported no picture");
    return decoded;
}

Duration percentile(std::vector<Duration> values, double fraction) {
    if (values.empty()) {
        return Duration();
    }
    const auto rank = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(rank), values.end());
    return values[rank];
}

double perStream(double total) {
    return total / streamCount;
}

void BM_PlaybackEndToEnd1080pLive(benchmark::State& state, Pictures pictures) {
    const Clip& played = clip(pictures);
    for (auto _ : state) {
        PlayResult result;
        {
            const SimulatorProcess devices(streamCount, played);
            result = play(devices);
        }
        check(result.decoded > 0, "no picture was shown");
        const Decoded flatOut = ffmpegDecodes(played, 1, playSeconds, false);
        const Decoded paced = ffmpegDecodes(played, streamCount, playSeconds, true);
        const double ours = static_cast<double>(result.decoded) / result.cpu;
        bench::reportRates(state, ours, static_cast<double>(flatOut.pictures) / flatOut.cpu);
        const double pacedRate = static_cast<double>(paced.pictures) / paced.cpu;
        state.counters["paced_reference_per_s"] = pacedRate;
        state.counters["paced_ratio"] = ours / pacedRate;
        state.counters["streams"] = streamCount;
        state.counters["p99_due_offset_ms"] =
            static_cast<double>(percentile(result.offsets, 0.99).totalMicroseconds()) / 1e3;
        state.counters["mean_speed"] = result.speeds > 0 ? result.speedSum / result.speeds : 0;
        state.counters["live_latency_ms"] =
            perStream(static_cast<double>(result.latencySum.totalMicroseconds()) / 1e3);
        state.counters["cpu_per_stream_s"] = perStream(result.cpu);
        state.counters["pictures_per_stream"] = perStream(static_cast<double>(result.decoded));
        state.counters["shown_per_stream"] = perStream(static_cast<double>(result.shown));
        state.counters["late_per_stream"] = perStream(static_cast<double>(result.late));
        state.counters["dropped_per_stream"] = perStream(static_cast<double>(result.dropped));
        state.counters["shown_share"] = result.between > 0 ? static_cast<double>(result.shown) /
                                                                 static_cast<double>(result.between)
                                                           : 0;
    }
}
BENCHMARK_CAPTURE(BM_PlaybackEndToEnd1080pLive, key_and_predicted, Pictures::KeyAndPredicted)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_PlaybackEndToEnd1080pLive, b_frames, Pictures::WithBFrames)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Takes "--streams N" and "--seconds S" (or with "=") off the command line.
void takeOwnArguments(int& argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        int* target = nullptr;
        std::string value;
        for (const auto& [name, where] :
             {std::pair{"--streams", &streamCount}, std::pair{"--seconds", &playSeconds}}) {
            const std::string prefix = std::string(name) + "=";
            if (argument == name && i + 1 < argc) {
                target = where;
                value = argv[++i];
            } else if (argument.rfind(prefix, 0) == 0) {
                target = where;
                value = argument.substr(prefix.size());
            }
        }
        if (target == nullptr) {
            argv[kept++] = argv[i];
            continue;
        }
        *target = std::atoi(value.c_str());
        if (*target < 1) {
            std::fprintf(stderr, "%s takes a whole number above 0\n", argument.c_str());
            std::exit(2);
        }
    }
    argc = kept;
}

}  // namespace

int main(int argc, char** argv) {
    takeOwnArguments(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
