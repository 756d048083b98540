#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "playback/clock/render_clock.h"
#include "playback/clock/testing/manual_time_provider.h"

namespace quorvel {
namespace {

using testing::ManualTimeProvider;

constexpr int kReaders = 4;
// The writer goes on until every reader has read this often, within the bounds below.
constexpr int kReadsPerReader = 20'000;
constexpr int kMaxChanges = 50'000'000;
constexpr int kMaxReadsPerReader = 2'000'000;
constexpr auto kDeadline = std::chrono::seconds(20);

// The writer moves wall time in whole seconds and re-bases the clock at speed 1.0, so
// every state it publishes keeps render time = wall time + kOffset. A reader that saw
// the base render time of one state with the base wall time of another would map a
// render time a second or more away from where it belongs.
TEST(RenderClockThreadsTest, ReadersSeeOneConsistentStateWhileTheClockIsChanged) {
    const Duration kOffset = Duration::seconds(-3600);
    auto time = std::make_shared<ManualTimeProvider>();
    RenderClock clock(time);
    clock.setTime(time->now() + kOffset);

    std::atomic<bool> writerDone{false};
    std::atomic<int> mismatches{0};
    std::atomic<int> readersCaughtUp{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            for (int i = 0; i < kMaxReadsPerReader && !writerDone.load(); ++i) {
                if (i == kReadsPerReader) {
                    readersCaughtUp.fetch_add(1);
                }
                const Time probe = time->now();
                if (clock.toClockTime(probe) != probe - kOffset) {
                    mismatches.fetch_add(1);
                }
                const Time before = time->now();
                const Time shown = clock.getTime();
                const Time after = time->now();
                if (shown < before + kOffset || shown > after + kOffset) {
                    mismatches.fetch_add(1);
                }
                if (clock.getSpeed() != 1.0 || clock.isPaused()) {
                    mismatches.fetch_add(1);
                }
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    int changes = 0;
    for (; changes < kMaxChanges && readersCaughtUp.load() < kReaders; ++changes) {
        if (changes % 1024 == 0 && std::chrono::steady_clock::now() > deadline) {
            break;
        }
        time->advance(Duration::seconds(1));
        if (changes % 2 == 0) {
            clock.rebase();
        } else {
            clock.setSpeed(1.0);
        }
    }
    writerDone.store(true);
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(readersCaughtUp.load(), kReaders) << "readers did not get their reads in";
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(clock.getTime(), time->now() + kOffset);
}

}  // namespace
}  // namespace quorvel
