/*
 * Checks BufferChainCursor by the region it shows, the bytes it has consumed and whether it is at
 * the end. The fixture builds each chain from a pool of four-byte partitions and keeps a raw copy,
 * so a test can pass the chain straight to a cursor and leave the partitions to TearDown. Starting
 * offsets are checked against a table, then whole walks in steps of several widths.
 */
#include "foundation/buffers/buffer_chain_cursor.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/buffer_pool.h"

namespace quorvel {
namespace {

// "abcdefghij" in four-byte partitions, then its first byte trimmed, so that the
// first partition starts at an offset: "bcd" "efgh" "ij". `emptySecond` empties
// the second partition, leaving "bcd" "" "ij".
class BufferChainCursorTest : public ::testing::Test {
protected:
    BufferChain makeChain(bool emptySecond) {
        BufferChain chain = pool_.allocate(10);
        const std::string text = "abcdefghij";
        size_t at = 0;
        for (BufferHeader* p = chain.first(); p != nullptr; p = p->next) {
            text.copy(reinterpret_cast<char*>(p->data()), p->size, at);
            at += p->size;
        }
        // Stays empty: trimming 1 byte of a 4-byte partition consumes no partition whole, so there
        // is nothing here to release.
        BufferChain cut;
        chain.trimFront(1, cut);
        if (emptySecond) {
            chain.first()->next->size = 0;
        }
        // A raw chain owns nothing; this copy lets TearDown return the partitions before pool_
        // goes.
        chains_.push_back(chain);
        return chain;
    }
    void TearDown() override {
        for (BufferChain& chain : chains_) {
            chain.first()->next->size = 4;
            chain.release();
        }
    }

    BufferPool pool_{4};
    std::vector<BufferChain> chains_;
};

std::string text(const MutableBuffer& region) {
    return std::string(static_cast<const char*>(region.data), region.size);
}

TEST_F(BufferChainCursorTest, StartsAtTheByteOfTheOffsetPassingEmptyPartitions) {
    struct Case {
        bool emptySecond;
        uint64_t offset;
        const char* current;
        uint64_t consumed;
    };
    // Without the empty partition, offset 8 is 3 + 4 + 1, the second byte of "ij". Offset 30 stops
    // at the end, so consumed is 9, not 30.
    const Case cases[] = {
        {false, 0, "bcd", 0}, {false, 2, "d", 2}, {false, 3, "efgh", 3}, {false, 8, "j", 8},
        {false, 9, "", 9},    {false, 30, "", 9}, {true, 3, "ij", 3},    {true, 4, "j", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.offset << (c.emptySecond ? " with empty" : ""));
        const BufferChainCursor cursor(makeChain(c.emptySecond), c.offset);
        EXPECT_EQ(cursor.current().size == 0 ? std::string() : text(cursor.current()), c.current);
        EXPECT_EQ(cursor.consumed(), c.consumed);
        EXPECT_EQ(cursor.atEnd(), std::string(c.current).empty());
    }
}

TEST_F(BufferChainCursorTest, StepsVisitEveryByteOnceInOrder) {
    for (uint64_t step : {1, 2, 5, 20}) {
        SCOPED_TRACE(step);
        BufferChainCursor cursor(makeChain(true));
        std::string seen;
        // The bound ends the loop should the cursor stop moving; even step 1 needs just 5 rounds.
        for (int round = 0; round < 20 && !cursor.atEnd(); ++round) {
            const MutableBuffer region = cursor.current();
            // Clipped to the region, so step 2 reads "bc", "d" and "ij".
            const size_t take = std::min<size_t>(region.size, step);
            seen += text(region).substr(0, take);
            cursor.advance(take);
        }
        EXPECT_EQ(seen, "bcdij");
    }
}

TEST_F(BufferChainCursorTest, AnEmptyChainIsAtTheEnd) {
    const BufferChainCursor cursor(BufferChain(), 0);
    EXPECT_TRUE(cursor.atEnd());
    EXPECT_EQ(cursor.current().data, nullptr);
}

}  // namespace
}  // namespace quorvel
