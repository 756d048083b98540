// A disabled log statement against one relaxed atomic load.
#include <atomic>
#include <string>

#include "bench/bench_ratio.h"
#include "foundation/log/logger.h"

namespace {

// Times two loops of a million turns each, logf at Debug against the bare load. Nothing here sets
// a level, so the statement is off only through the logger's defaults.
constexpr int64_t kStatements = 1'000'000;

void BM_DisabledLogStatement(benchmark::State& state) {
    const quorvel::Logger logger("bench.deep.channel.tree");
    std::atomic<int> level{4};
    const std::string argument = "argument";
    quorvel::bench::compareRates(
        state, kStatements,
        [&] {
            for (int64_t i = 0; i < kStatements; ++i) {
                quorvel::logf(logger, quorvel::log::Debug, "value %d and %s", i, argument);
            }
        },
        [&] {
            for (int64_t i = 0; i < kStatements; ++i) {
                int value = level.load(std::memory_order_relaxed);
                // Marks the value as used, so the compiler cannot drop the load.
                benchmark::DoNotOptimize(value);
            }
        });
}
BENCHMARK(BM_DisabledLogStatement)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
