#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

// Our figure against a reference measured in the same run: each iteration times
// both, and the counters report the two rates and ours / reference.
namespace quorvel::bench {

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
    const double items = static_cast<double>(itemsPerRound) * static_cast<double>(state.iterations());
    const double oursRate = items / oursSeconds;
    const double referenceRate = items / referenceSeconds;
    state.counters["ours_per_s"] = oursRate;
    state.counters["reference_per_s"] = referenceRate;
    state.counters["ratio"] = oursRate / referenceRate;
}

}  // namespace quorvel::bench
