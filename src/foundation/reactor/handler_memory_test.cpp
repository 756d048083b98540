/*
 * Exercises the free list through its visible effects: the count of free blocks, the addresses
 * handed out again and writes over the full block size. The cases cover a burst past the cap, a
 * request too large for a block, frees from several threads and, under AddressSanitizer, a write
 * after release. Each deallocate passes the size given to allocate, since that size alone decides
 * between the free list and the heap.
 */
#include "foundation/reactor/handler_memory.h"

#include <array>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

constexpr size_t kSmall = 64;

TEST(HandlerMemory, ReusesFreedBlocksAndKeepsNoMoreThanItsCapAfterABurst) {
    HandlerMemory memory;
    // With a cap of 256 this makes 272 live blocks, so the last 16 released go back to the heap.
    const size_t burst = HandlerMemory::kMaxFreeBlocks + 16;
    std::vector<void*> blocks;
    for (size_t i = 0; i < burst; ++i) {
        blocks.push_back(memory.allocate(kSmall));
        // Only 64 bytes were asked for, but a small request gets a whole block, so all 192 must be
        // writable.
        std::memset(blocks.back(), 0xab, HandlerMemory::kBlockSize);
    }
    for (void* block : blocks) {
        memory.deallocate(block, kSmall);
    }
    EXPECT_EQ(memory.freeBlocks(), HandlerMemory::kMaxFreeBlocks);

    const std::set<void*> burstBlocks(blocks.begin(), blocks.end());
    for (size_t i = 0; i < HandlerMemory::kMaxFreeBlocks; ++i) {
        // The list is full, so this takes its head; the count dips to 255 and the release restores
        // 256.
        void* again = memory.allocate(HandlerMemory::kBlockSize);
        EXPECT_TRUE(burstBlocks.contains(again));
        memory.deallocate(again, HandlerMemory::kBlockSize);
    }
    EXPECT_EQ(memory.freeBlocks(), HandlerMemory::kMaxFreeBlocks);
}

TEST(HandlerMemory, RequestLargerThanABlockBypassesTheFreeList) {
    HandlerMemory memory;
    void* large = memory.allocate(HandlerMemory::kBlockSize + 1);
    std::memset(large, 0xcd, HandlerMemory::kBlockSize + 1);
    memory.deallocate(large, HandlerMemory::kBlockSize + 1);
    EXPECT_EQ(memory.freeBlocks(), 0u);
}

// Blocks allocated on one thread and freed on another, as posted work is.
TEST(HandlerMemory, BlocksFreedOnOtherThreadsAreReusedWithinTheCap) {
    HandlerMemory memory;
    constexpr size_t kThreads = 4;
    constexpr size_t kRounds = 2000;
    std::array<std::vector<void*>, kThreads> handedOver;
    // All 8000 blocks are taken before any thread starts, so none of them can come from the free
    // list.
    for (auto& blocks : handedOver) {
        for (size_t i = 0; i < kRounds; ++i) {
            blocks.push_back(memory.allocate(kSmall));
        }
    }
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&memory, &blocks = handedOver[t]] {
            for (void* block : blocks) {
                // Each round frees twice and allocates once, for a net return of one block. The
                // 8000 rounds far exceed the cap, so the list ends full.
                memory.deallocate(block, kSmall);
                void* next = memory.allocate(kSmall);
                std::memset(next, 0xef, kSmall);
                memory.deallocate(next, kSmall);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(memory.freeBlocks(), HandlerMemory::kMaxFreeBlocks);
}

// A block kept for reuse is no hiding place for a use after release: AddressSanitizer
// still reports a write into it, and a block handed out again is whole.
TEST(HandlerMemory, WriteIntoAReleasedBlockIsReportedUnderAddressSanitizer) {
#if defined(__SANITIZE_ADDRESS__)
    HandlerMemory memory(256, 4);
    auto* block = static_cast<volatile char*>(memory.allocate(200));
    memory.deallocate(const_cast<char*>(block), 200);
    // The first bytes hold the list link and stay writable; offset 100 lies in the poisoned part.
    // The write runs in the death test's child process, so this process's block is unchanged.
    EXPECT_DEATH(block[100] = 1, "use-after-poison");
    void* again = memory.allocate(256);
    // Filling all 256 bytes, not just the 200 first requested, shows that reuse lifts the poison
    // from the entire block.
    std::memset(again, 0x5a, 256);
    memory.deallocate(again, 256);
#else
    GTEST_SKIP() << "only AddressSanitizer builds can see poisoned memory";
#endif
}

}  // namespace
}  // namespace quorvel
