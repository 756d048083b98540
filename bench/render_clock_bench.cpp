// Render clock reads as the renderers make them (getTime and toClockTime) from four
// threads while another thread keeps adjusting the clock, against the same number of
// relaxed atomic loads from four threads of a value that thread keeps storing.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench_ratio.h"
#include "foundation/base/system_time_provider.h"
#include "playback/clock/render_clock.h"

namespace {

using quorvel::Duration;
using quorvel::Time;

constexpr int kReaders = 4;
// Enough that starting the reader threads is lost in the reads.
constexpr int64_t kReadsPerReader = 2'000'000;
// The adjusting thread makes one change every this often: far more often than the
// reactor moves a clock, so readers meet changes in progress.
constexpr auto kChangeInterval = std::chrono::microseconds(5);

// A wall clock that does not move, to show the clock's own cost without the cost of
// reading the system time.
class FixedTimeProvider : public quorvel::TimeProvider {
public:
    Time now() override { return Time::fromSeconds(1'700'000'000); }
    quorvel::SteadyTime steadyNow() override { return quorvel::SteadyTime(0); }
};

template <typename Read>
void onReaders(Read read) {
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&read] {
            for (int64_t i = 0; i < kReadsPerReader; ++i) {
                read(i);
            }
        });
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
}

void compareClockReads(benchmark::State& state,
                       std::shared_ptr<quorvel::TimeProvider> timeProvider) {
    quorvel::RenderClock clock(timeProvider);
    clock.setTime(timeProvider->now());
    std::atomic<uint64_t> reference{0};
    std::atomic<bool> stop{false};
    std::thread adjuster([&] {
        const double speeds[] = {1.0, 2.0, -1.0, 0.5};
        for (uint64_t change = 0; !stop.load(std::memory_order_relaxed); ++change) {
            const auto next = std::chrono::steady_clock::now() + kChangeInterval;
            if (change % 2 == 0) {
                clock.setSpeed(speeds[(change / 2) % 4]);
            } else {
                clock.advance(Duration::microseconds(40));
            }
            reference.store(change, std::memory_order_relaxed);
            while (std::chrono::steady_clock::now() < next) {
            }
        }
    });

    const Time target = timeProvider->now();
    quorvel::bench::compareRates(
        state, kReaders * kReadsPerReader,
        [&] {
            onReaders([&](int64_t i) {
                const Time t = (i % 2 == 0) ? clock.getTime() : clock.toClockTime(target);
                benchmark::DoNotOptimize(t);
            });
        },
        [&] {
            onReaders([&](int64_t) {
                const uint64_t value = reference.load(std::memory_order_relaxed);
                benchmark::DoNotOptimize(value);
            });
        });

    stop.store(true);
    adjuster.join();
}

void BM_RenderClockReadsSystemTime(benchmark::State& state) {
    compareClockReads(state, std::make_shared<quorvel::SystemTimeProvider>());
}
BENCHMARK(BM_RenderClockReadsSystemTime)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderClockReadsFixedTime(benchmark::State& state) {
    compareClockReads(state, std::make_shared<FixedTimeProvider>());
}
BENCHMARK(BM_RenderClockReadsFixedTime)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
