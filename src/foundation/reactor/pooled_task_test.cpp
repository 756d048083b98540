#include "foundation/reactor/pooled_task.h"

#include <array>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

size_t freeBlocks() {
    return pooledTaskMemory().freeBlocks();
}

// Puts a few blocks on the shared free list, so that taking one shows as one less.
void warmUp() {
    std::vector<std::function<void()>> tasks;
    for (int i = 0; i < 8; ++i) {
        tasks.emplace_back(PooledTask([shared = std::make_shared<int>(0)] { ++*shared; }));
    }
}

// A capture std::function cannot keep inline (not trivially copyable): every copy
// of the function copies it to a block of the shared memory, and every copy's
// destruction gives that block back and destroys its capture once.
TEST(PooledTask, CopiesTakeTheirBodyFromTheSharedBlocksAndDestroyTheirCaptureOnce) {
    warmUp();
    const auto calls = std::make_shared<int>(0);
    const size_t before = freeBlocks();
    ASSERT_GT(before, 2u);
    {
        const std::function<void()> bound = PooledTask([calls] { ++*calls; });
        EXPECT_EQ(freeBlocks(), before - 1);
        EXPECT_EQ(calls.use_count(), 2);
        {
            std::function<void()> copy = bound;
            EXPECT_EQ(freeBlocks(), before - 2);
            EXPECT_EQ(calls.use_count(), 3);
            std::function<void()> moved = std::move(copy);
            EXPECT_EQ(freeBlocks(), before - 2) << "a move takes no block";
            moved();
            bound();
        }
        EXPECT_EQ(freeBlocks(), before - 1);
        EXPECT_EQ(calls.use_count(), 2);
    }
    EXPECT_EQ(freeBlocks(), before);
    EXPECT_EQ(calls.use_count(), 1);
    EXPECT_EQ(*calls, 2);
}

// The wrapper itself moves and copies like the callable it wraps.
TEST(PooledTask, WrapperMovesItsCaptureAndCallsIt) {
    auto value = std::make_unique<int>(5);
    int seen = 0;
    PooledTask task([&seen, owned = std::shared_ptr<int>(std::move(value))] { seen = *owned; });
    PooledTask moved = std::move(task);
    moved();
    EXPECT_EQ(seen, 5);
}

// A capture past a block works from the heap and leaves the free list as it was.
TEST(PooledTask, CaptureLargerThanABlockFallsBackToTheHeap) {
    warmUp();
    std::array<char, HandlerMemory::kBlockSize + 8> big{};
    big.back() = 'z';
    const auto shared = std::make_shared<int>(0);
    const size_t before = freeBlocks();
    char seen = 0;
    {
        const std::function<void()> task = PooledTask([big, shared, &seen] { seen = big.back(); });
        const std::function<void()> copy = task;
        copy();
        EXPECT_EQ(freeBlocks(), before);
    }
    EXPECT_EQ(seen, 'z');
    EXPECT_EQ(freeBlocks(), before);
    EXPECT_EQ(shared.use_count(), 1);
}

// Copies made on pool threads and released on another, as a decoder's
// notifications are: every block comes back, and a burst leaves no more than the
// cap on the free list.
TEST(PooledTask, BlocksReleasedOnAnotherThreadReturnWithinTheCap) {
    constexpr size_t kThreads = 4;
    constexpr size_t kCopies = 200;
    static_assert(kThreads * kCopies > HandlerMemory::kMaxFreeBlocks);
    const auto calls = std::make_shared<int>(0);
    const std::function<void()> bound = PooledTask([calls] { ++*calls; });
    std::array<std::vector<std::function<void()>>, kThreads> made;
    std::vector<std::thread> threads;
    for (auto& copies : made) {
        threads.emplace_back([&bound, &copies] {
            for (size_t i = 0; i < kCopies; ++i) {
                copies.push_back(bound);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(calls.use_count(), static_cast<long>(kThreads * kCopies + 2));
    for (auto& copies : made) {
        for (auto& copy : copies) {
            copy();
        }
        copies.clear();
    }
    EXPECT_EQ(*calls, static_cast<int>(kThreads * kCopies));
    EXPECT_EQ(calls.use_count(), 2);
    EXPECT_EQ(freeBlocks(), HandlerMemory::kMaxFreeBlocks);
}

}  // namespace
}  // namespace quorvel
