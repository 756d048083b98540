// Masking a client's payload (copy and XOR, as a send does) against memcpy of the
// same bytes.
#include <cstring>
#include <vector>

#include "bench/bench_ratio.h"
#include "http/websocket/websocket_frame.h"

namespace {

const uint8_t kKey[4] = {0x37, 0xFA, 0x21, 0x3D};

// Both buffers are allocated before the comparison and shared by the two callables, so neither
// side pays for allocation and both touch the same memory.
void BM_MaskCopyVersusMemcpy(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> source(size, 0x5A);
    std::vector<uint8_t> destination(size);
    quorvel::bench::compareRates(
        state, static_cast<int64_t>(size),
        [&] {
            quorvel::websocket::maskCopy(destination.data(), source.data(), size, kKey, 1);
            // The pointer escapes and memory is declared clobbered, so the compiler has to treat
            // the written bytes as read. Without this pair it could drop the copy.
            benchmark::DoNotOptimize(destination.data());
            benchmark::ClobberMemory();
        },
        [&] {
            std::memcpy(destination.data(), source.data(), size);
            benchmark::DoNotOptimize(destination.data());
            benchmark::ClobberMemory();
        });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_MaskCopyVersusMemcpy)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);

}  // namespace

BENCHMARK_MAIN();
