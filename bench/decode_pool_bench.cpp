// Decoding 1080p H.264 High through thread-pool decoders against the ffmpeg CLI,
// measured in the same run: N streams through N decoders sharing one pool, against
// N parallel `ffmpeg -threads 1 -i FILE -f null -` processes, in total pictures per
// second (the processes' start-up, probing and parsing count against the
// reference; ours includes opening its decoders). The pool gets one
// thread per stream, as each CLI process gets one decoding thread, so both sides
// decode on N threads. And the heap allocations (operator new) per decoded picture
// in steady state, all threads counted: FFmpeg's own av_malloc calls are not among
// them, so a figure above zero is ours.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/allocation_counter.h"
#include "bench/bench_ratio.h"
#include "bench/loopback_pumps.h"
#include "bench/reactor_loop.h"
#include "decode/driver/ffmpeg_decoder_driver.h"
#include "decode/pool/thread_pool_decoder.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/reactor/thread_pool_executor.h"

extern char** environ;

namespace {

using namespace quorvel;
using bench::check;

constexpr const char* kSeconds = "2";
constexpr int kFramesPerSecond = 25;
constexpr int kPictures = 2 * kFramesPerSecond;
// Pictures counted for the allocations, after as many to warm up.
constexpr int kCountedPictures = 100;

// Runs the ffmpeg CLI with `arguments`; the child's pid.
pid_t spawnFfmpeg(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    std::string program = "ffmpeg";
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    check(posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) == 0,
          "ffmpeg could not be started");
    return pid;
}

void waitForExit(pid_t pid) {
    int status = 0;
    check(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0,
          "ffmpeg failed");
}

// The NAL units of an Annex B stream, without their start codes.
std::vector<std::vector<uint8_t>> splitAnnexB(const std::vector<uint8_t>& stream) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 3 <= stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    std::vector<std::vector<uint8_t>> units;
    for (std::size_t n = 0; n < starts.size(); ++n) {
        std::size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : stream.size();
        while (end > starts[n] && stream[end - 1] == 0) {
            --end;
        }
        units.emplace_back(stream.begin() + static_cast<long>(starts[n]),
                           stream.begin() + static_cast<long>(end));
    }
    return units;
}

// The benchmark stream, made once: a file for the CLI and its samples for ours,
// one per NAL unit with the first parameter sets as the track's description.
struct Clip {
    Clip() {
        char pattern[] = "/tmp/decode_pool_bench.XXXXXX";
        check(mkdtemp(pattern) != nullptr, "temporary directory");
        directory = pattern;
        path = directory + "/clip.h264";
        waitForExit(spawnFfmpeg({"-v",
                                 "error",
                                 "-y",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "testsrc2=size=1920x1080:rate=25",
                                 "-t",
                                 kSeconds,
                                 "-c:v",
                                 "libx264",
                                 "-preset",
                                 "veryfast",
                                 "-profile:v",
                                 "high",
                                 "-bf",
                                 "3",
                                 "-pix_fmt",
                                 "yuv420p",
                                 "-f",
                                 "h264",
                                 path}));
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        info.mediaType = mtype::Video;
        info.codec = mtype::H264;
        info.clockRate = 90000;
        for (std::vector<uint8_t>& unit : splitAnnexB(bytes)) {
            const uint8_t type = unit[0] & 0x1f;
            if ((type == 7 || type == 8) && samples.empty()) {
                info.configuration.push_back(std::move(unit));
                continue;
            }
            MediaSamplePtr sample = pool->allocateSample(1, unit.size());
            sample->info.time = Time::fromSeconds(100) +
                                Duration::milliseconds(40 * static_cast<int64_t>(samples.size()));
            sample->info.clean = type == 5;
            sample->info.frameEnd = type == 1 || type == 5;
            auto from = unit.begin();
            for (BufferHeader* p = sample->data.get()->first(); p != nullptr; p = p->next) {
                std::copy_n(from, p->size, p->data());
                from += static_cast<long>(p->size);
            }
            samples.push_back(std::move(sample));
        }
    }
    ~Clip() { std::filesystem::remove_all(directory); }

    std::string directory;
    std::string path;
    std::shared_ptr<SamplePool> pool =
        std::make_shared<SamplePool>(std::make_shared<BufferPool>(64 * 1024));
    TrackInfo info;
    std::vector<MediaSamplePtr> samples;
};

Clip& clip() {
    static Clip made;
    return made;
}

// A render controller's part on the loop thread: offers the clip's samples in a
// cycle until `pictures` pictures are out (then flushes, when asked to), drops
// every picture at once.
class Feeder : public DecodeHandler {
public:
    Feeder(bench::ReactorLoop& loop, const std::shared_ptr<Executor>& executor)
        : decoder_(loop.reactor, executor,
                   std::make_shared<ffmpeg::FfmpegDecoderDriver>(mtype::Video, nullptr),
                   mtype::Video, mtype::H264) {
        decoder_.setDecodeHandler(this);
        decoder_.setTrackInfo(clip().info);
    }
    // On the loop thread. With `countAllocations`, every allocation until the last
    // picture is out is counted, the loop's own hand-over to this call excluded.
    void start(int pictures, bool flushAtEnd, bool countAllocations = false) {
        pictures_ = pictures;
        flushAtEnd_ = flushAtEnd;
        done.reset();
        quorvel::bench::countAllocationsOnEveryThread(countAllocations);
        offer();
    }
    void onFrameDecoded() override {
        if (decoder_.getFrame()) {
            decoder_.frameRead();
            if (--pictures_ == 0 && !flushAtEnd_) {
                finish();
            }
        } else if (decoder_.isFlushed()) {
            finish();
        }
    }
    void unblockDecode() override { offer(); }
    void onDecodeError() override { check(false, "decode error"); }

    bench::DoneFlag done;

private:
    void finish() {
        quorvel::bench::countAllocationsOnEveryThread(false);
        done.set();
    }
    void offer() {
        const std::vector<MediaSamplePtr>& samples = clip().samples;
        while (offered_ < wanted() && decoder_.queueSample(samples[next_])) {
            next_ = (next_ + 1) % samples.size();
            ++offered_;
        }
        if (flushAtEnd_ && offered_ == wanted()) {
            decoder_.flush();
        }
    }
    // One pass over the clip when flushing at its end, else samples until stopped.
    std::size_t wanted() const { return flushAtEnd_ ? clip().samples.size() : SIZE_MAX; }

    ThreadPoolDecoder decoder_;
    std::size_t next_ = 0;
    std::size_t offered_ = 0;
    int pictures_ = 0;
    bool flushAtEnd_ = false;
};

void BM_DecodePool1080pAgainstFfmpegProcesses(benchmark::State& state) {
    const auto streams = static_cast<std::size_t>(state.range(0));
    clip();
    bench::ReactorLoop loop;
    const auto executor = std::make_shared<ThreadPoolExecutor>(streams);
    bench::compareRates(
        state, static_cast<int64_t>(streams * kPictures),
        [&] {
            std::vector<std::unique_ptr<Feeder>> feeders;
            loop.sync([&] {
                for (std::size_t i = 0; i < streams; ++i) {
                    feeders.push_back(std::make_unique<Feeder>(loop, executor));
                    feeders.back()->start(kPictures, true);
                }
            });
            for (const auto& feeder : feeders) {
                check(feeder->done.wait(), "streams through the pool");
            }
            loop.sync([&] { feeders.clear(); });
        },
        [&] {
            std::vector<pid_t> processes;
            for (std::size_t i = 0; i < streams; ++i) {
                processes.push_back(spawnFfmpeg(
                    {"-v", "error", "-threads", "1", "-i", clip().path, "-f", "null", "-"}));
            }
            for (pid_t pid : processes) {
                waitForExit(pid);
            }
        });
    state.counters["pool_threads"] = static_cast<double>(executor->threadCount());
}
BENCHMARK(BM_DecodePool1080pAgainstFfmpegProcesses)
    ->Arg(1)
    ->Arg(4)
    ->Arg(15)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DecodePoolAllocationsPerPicture(benchmark::State& state) {
    clip();
    bench::ReactorLoop loop;
    const auto executor = std::make_shared<ThreadPoolExecutor>(1);
    std::unique_ptr<Feeder> feeder;
    loop.sync([&] { feeder = std::make_unique<Feeder>(loop, executor); });
    const auto round = [&](bool count) {
        loop.sync([&] { feeder->start(kCountedPictures, false, count); });
        check(feeder->done.wait(), "pictures through the pool");
    };
    round(false);
    for (auto _ : state) {
        quorvel::bench::resetAllocationCount();
        round(true);
    }
    state.counters["allocations_per_picture"] =
        static_cast<double>(quorvel::bench::allocationCount()) / kCountedPictures;
    loop.sync([&] { feeder.reset(); });
}
BENCHMARK(BM_DecodePoolAllocationsPerPicture)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
