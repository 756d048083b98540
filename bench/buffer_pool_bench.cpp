// Payload memory against the C heap: an 8 KiB chain from the buffer pool against
// glibc malloc/free of 8 KiB, on one thread and on eight threads sharing one pool;
// and a pooled sample against make_shared of the same object.
#include <cstdlib>
#include <memory>

#include "bench/bench_ratio.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"

namespace {

constexpr int64_t kRound = 256;
constexpr uint64_t kChainBytes = 8192;

void allocateAndRelease(quorvel::BufferPool& pool) {
    for (int64_t i = 0; i < kRound; ++i) {
        quorvel::BufferChain chain = pool.allocate(kChainBytes);
        benchmark::DoNotOptimize(chain.first());
        chain.release();
    }
}

void mallocAndFree() {
    for (int64_t i = 0; i < kRound; ++i) {
        void* block = std::malloc(kChainBytes);
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
}

void BM_Chain8KiBVersusMalloc(benchmark::State& state) {
    quorvel::BufferPool pool(1024);
    pool.setMaxGrowthBytes(65536);
    quorvel::bench::compareRates(
        state, kRound, [&] { allocateAndRelease(pool); }, mallocAndFree);
}
BENCHMARK(BM_Chain8KiBVersusMalloc);

quorvel::BufferPool& sharedPool() {
    static quorvel::BufferPool pool(1024);
    return pool;
}

// Every thread allocates and releases against the one pool, as decoder threads
// release samples while the reactor allocates.
void BM_Chain8KiBVersusMallocEightThreads(benchmark::State& state) {
    quorvel::BufferPool& pool = sharedPool();
    quorvel::bench::compareRates(
        state, kRound, [&] { allocateAndRelease(pool); }, mallocAndFree);
}
BENCHMARK(BM_Chain8KiBVersusMallocEightThreads)->Threads(8)->UseRealTime();

void BM_SampleVersusMakeShared(benchmark::State& state) {
    quorvel::SamplePool samples(std::make_shared<quorvel::BufferPool>(1024));
    quorvel::bench::compareRates(
        state, kRound,
        [&] {
            for (int64_t i = 0; i < kRound; ++i) {
                quorvel::MediaSamplePtr sample = samples.makeSample(1, quorvel::BufferChain());
                benchmark::DoNotOptimize(sample.get());
            }
        },
        [] {
            for (int64_t i = 0; i < kRound; ++i) {
                auto sample = std::make_shared<quorvel::MediaSample>();
                benchmark::DoNotOptimize(sample.get());
            }
        });
}
BENCHMARK(BM_SampleVersusMakeShared);

}  // namespace

BENCHMARK_MAIN();
