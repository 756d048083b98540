// The audio renderer's read of queued 16-bit stereo frames into a device ring,
// against memcpy of the same bytes; and the reactor wake-ups one playing stream
// costs, on a fake clock, against the output device's steady fill rate.
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_ratio.h"
#include "platform/dsound/sound_controls.h"
#include "playback/clock/render_clock.h"
#include "present/audio/audio_output_device.h"
#include "present/audio/audio_renderer.h"
#include "present/audio/direct_sound_device.h"
#include "present/audio/direct_sound_output_device.h"
#include "present/audio/testing/audio_frames.h"
#include "present/audio/testing/manual_reactor.h"

namespace {

using quorvel::Duration;
using quorvel::MediaFramePtr;
using quorvel::RenderElement;
using quorvel::Time;

constexpr uint32_t kRate = 48000;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kFrameSamples = 1024;
// A full queue: what one read takes at most.
constexpr size_t kFrames = 32;
constexpr size_t kBytes = kFrames * kFrameSamples * kChannels * 2;

// An output device that only holds its format: the read is measured alone.
class IdleOutputDevice : public quorvel::AudioOutputDevice {
public:
    void configure(int, int, int) override {}
    bool supportsFormat(int format) override { return format == 100; }
    void setInputStream(quorvel::AudioInputStream*) override {}
    void start() override {}
    void stop() override {}
    uint64_t getPlayPosition() override { return 0; }
    Duration getLatency() override { return Duration::milliseconds(60); }
};

void BM_RendererReadAgainstMemcpy(benchmark::State& state) {
    auto reactor = std::make_shared<quorvel::testing::ManualReactor>();
    auto clock = std::make_shared<quorvel::RenderClock>(reactor->clock());
    quorvel::AudioRenderer renderer(reactor, std::make_shared<IdleOutputDevice>());
    renderer.setRenderClock(clock);
    const Time start = Time::fromSeconds(1'600'000'000);
    std::vector<MediaFramePtr> frames;
    std::vector<int16_t> samples(kFrameSamples * kChannels);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(i * 7);
    }
    for (size_t f = 0; f < kFrames; ++f) {
        frames.push_back(quorvel::testing::s16Frame(
            start +
                Duration::microseconds(static_cast<int64_t>(f * kFrameSamples * 1'000'000 / kRate)),
            kRate, kChannels, samples));
    }
    std::vector<uint8_t> ring(kBytes);
    std::vector<uint8_t> source(kBytes, 0x5A);
    const quorvel::MutableBuffer regions[1] = {{ring.data(), ring.size()}};

    using SteadyClock = std::chrono::steady_clock;
    double oursSeconds = 0;
    double referenceSeconds = 0;
    for (auto _ : state) {
        renderer.clear();
        clock->setTime(start);
        for (const MediaFramePtr& frame : frames) {
            renderer.render(RenderElement::ofFrame(frame), false);
        }
        reactor->runReady();
        auto began = SteadyClock::now();
        benchmark::DoNotOptimize(renderer.read(regions, 0, 0));
        oursSeconds += std::chrono::duration<double>(SteadyClock::now() - began).count();
        benchmark::ClobberMemory();
        began = SteadyClock::now();
        std::memcpy(ring.data(), source.data(), kBytes);
        benchmark::ClobberMemory();
        referenceSeconds += std::chrono::duration<double>(SteadyClock::now() - began).count();
    }
    const double bytes = static_cast<double>(kBytes) * static_cast<double>(state.iterations());
    quorvel::bench::reportRates(state, bytes / oursSeconds, bytes / referenceSeconds);
}
BENCHMARK(BM_RendererReadAgainstMemcpy);

// Ten seconds of one stream playing on a fake clock: the fill loop and the cursor
// timer are the only wake-ups. The reference is the steady rate the output device
// is built for, a fill every 100 ms once a second is buffered.
void BM_ReactorWakeUpsPerPlayingStream(benchmark::State& state) {
    constexpr int kSeconds = 10;
    constexpr double kSteadyFillsPerSecond = 10;
    double wakeUps = 0;
    double seconds = 0;
    for (auto _ : state) {
        auto reactor = std::make_shared<quorvel::testing::ManualReactor>();
        auto wall = reactor->clock();
        quorvel::dsound::setClock(
            [wall] { return static_cast<int64_t>(wall->now().toTimestamp()); });
        auto output = std::make_shared<quorvel::DirectSoundOutputDevice>(
            reactor, quorvel::DirectSoundDevice::create(nullptr),
            quorvel::DirectSoundOutputDevice::kGlobalFocus);
        auto clock = std::make_shared<quorvel::RenderClock>(reactor->clock());
        quorvel::AudioRenderer renderer(reactor, output);
        renderer.setRenderClock(clock);
        const Time start = Time::fromSeconds(1'600'000'000);
        clock->setTime(start);
        std::vector<int16_t> samples(kFrameSamples * kChannels);
        size_t next = 0;
        const uint64_t before = reactor->delayedRuns();
        for (int step = 0; step < kSeconds * 100; ++step) {
            // Frames arrive as a live stream's do, each in time for its clock.
            while (next * kFrameSamples * 1000 / kRate < static_cast<size_t>(step * 10 + 500)) {
                renderer.render(RenderElement::ofFrame(quorvel::testing::s16Frame(
                                    start + Duration::microseconds(static_cast<int64_t>(
                                                next * kFrameSamples * 1'000'000 / kRate)),
                                    kRate, kChannels, samples)),
                                false);
                ++next;
            }
            reactor->runFor(Duration::milliseconds(10));
        }
        wakeUps += static_cast<double>(reactor->delayedRuns() - before);
        seconds += kSeconds;
        quorvel::dsound::clearPlayedAudio();
    }
    quorvel::dsound::setClock(nullptr);
    quorvel::bench::reportRates(state, wakeUps / seconds, kSteadyFillsPerSecond);
}
BENCHMARK(BM_ReactorWakeUpsPerPlayingStream)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
