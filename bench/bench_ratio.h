#pragma once

#include <chrono>

#include <benchmark/benchmark.h>

// Our figure against a reference measured in the same run: each iteration times
// both, and the counters report the two rates and ours / reference.
namespace quorvel::bench {

// For references that report their own count (a tool that runs for a time):
// the same three counters from rates measured elsewhere in the run.
inline void reportRates(benchmark::State& state, double oursRate, double referenceRate) {
    state.counters["ours_per_s"] = oursRate;
    state.counters["reference_per_s"] = referenceRate;
    state.counters["ratio"] = oursRate / referenceRate;
}

template <typename Ours, typename Reference>
void compareRates(benchmark::State& state, int64_t itemsPerRound, Ours&& ours,
                  Reference&& reference) {
    using Clock = std::chrono::steady_clock;
    double oursSeconds = 0;
    double referenceSeconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        ours();
        oursSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        reference();
        referenceSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    const double items =
        static_cast<double>(itemsPerRound) * static_cast<double>(state.iterations());
    reportRates(state, items / oursSeconds, items / referenceSeconds);
}

}  // namespace quorvel::bench
