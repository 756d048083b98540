// Cross-thread post-to-run throughput: the reactor against a bare asio::post loop.
#include <atomic>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "bench/bench_ratio.h"
#include "foundation/reactor/asio_reactor.h"

namespace {

// One round posts this many and waits once at the end, so the cost of that wait is spread over
// 20,000 posts.
constexpr int64_t kPosts = 20'000;

// The acquire load pairs with the release increments in the posted functions. It polls instead of
// blocking, so those functions need no signalling beyond the increment.
void waitFor(const std::atomic<int64_t>& counter, int64_t target) {
    while (counter.load(std::memory_order_acquire) < target) {
        std::this_thread::yield();
    }
}

void BM_CrossThreadPost(benchmark::State& state) {
    quorvel::AsioReactor reactor;
    std::thread loop([&] { reactor.run(); });
    quorvel::AsyncHandle owner;
    std::atomic<int64_t> ran{0};

    boost::asio::io_context bare(1);
    // Without the guard, run() would return as soon as the context had no work, before the first
    // post or between rounds.
    auto guard = boost::asio::make_work_guard(bare);
    std::thread bareLoop([&] { bare.run(); });
    std::atomic<int64_t> bareRan{0};

    // The counters are never set back, so targets are running totals: the third round waits for
    // 60,000.
    int64_t target = 0;
    int64_t bareTarget = 0;
    quorvel::bench::compareRates(
        state, kPosts,
        [&] {
            target += kPosts;
            for (int64_t i = 0; i < kPosts; ++i) {
                reactor.post(owner, [&ran] { ran.fetch_add(1, std::memory_order_release); });
            }
            waitFor(ran, target);
        },
        [&] {
            bareTarget += kPosts;
            for (int64_t i = 0; i < kPosts; ++i) {
                boost::asio::post(bare,
                                  [&bareRan] { bareRan.fetch_add(1, std::memory_order_release); });
            }
            waitFor(bareRan, bareTarget);
        });

    // Both loops must end and be joined before the locals they use go.
    reactor.stop();
    loop.join();
    guard.reset();
    bare.stop();
    bareLoop.join();
}
BENCHMARK(BM_CrossThreadPost)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
