// One managed call that takes the reactor lock (as every locking member of the
// managed API does) against an empty P/Invoke, both measured by a Mono program in
// one run; this reports its two rates in the usual counters.
#include <cstdio>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_ratio.h"

namespace {

struct Rates {
    double ours = 0;
    double reference = 0;
};

Rates runMonoBench(double seconds) {
    const std::string command =
        std::string(TARVO_MONO) + " " + TARVO_MANAGED_BENCH + " " + std::to_string(seconds);
    std::FILE* output = ::popen(command.c_str(), "r");
    if (output == nullptr) {
        throw std::runtime_error("cannot start mono");
    }
    Rates rates;
    const int matched =
        std::fscanf(output, "ours_per_s=%lf reference_per_s=%lf", &rates.ours, &rates.reference);
    const int status = ::pclose(output);
    if (matched != 2 || status != 0) {
        throw std::runtime_error("the managed benchmark failed");
    }
    return rates;
}

void BM_ManagedLockingCall(benchmark::State& state) {
    Rates rates;
    for (auto _ : state) {
        rates = runMonoBench(state.range(0) / 1000.0);
    }
    quorvel::bench::reportRates(state, rates.ours, rates.reference);
}

}  // namespace

// One run of the program per benchmark, for the given milliseconds of measuring.
BENCHMARK(BM_ManagedLockingCall)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
