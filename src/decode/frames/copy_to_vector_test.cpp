/*
 * Checks writes over a chain of 16 bytes in two partitions of 8, so that one call can end inside a
 * partition, on its border or past the last one. The tests look both at the returned position and
 * at the bytes in the chain, read back as one run.
 */
#include "decode/frames/copy_to_vector.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/buffer_pool.h"

namespace quorvel {
namespace {

// The chain starts as zeros and the input counts up from 1, so a byte that was not written reads 0
// and a misplaced one shows by its value. The input has 17 bytes, one more than the chain holds.
class CopyToVectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        chain_ = pool_->allocate(16);
        ASSERT_EQ(chain_.partitionCount(), 2u);
        second_ = chain_.first()->next;
        for (BufferHeader* p = chain_.first(); p != nullptr; p = p->next) {
            std::fill_n(p->data(), p->size, uint8_t{0});
        }
        std::iota(input_.begin(), input_.end(), uint8_t{1});
    }
    void TearDown() override { chain_.release(); }

    std::vector<uint8_t> chainBytes() const {
        std::vector<uint8_t> bytes;
        for (BufferHeader* p = chain_.first(); p != nullptr; p = p->next) {
            bytes.insert(bytes.end(), p->data(), p->data() + p->size);
        }
        return bytes;
    }

    std::shared_ptr<BufferPool> pool_ = std::make_shared<BufferPool>(8);
    BufferChain chain_;
    BufferHeader* second_ = nullptr;
    std::vector<uint8_t> input_ = std::vector<uint8_t>(17);
};

struct PositionCase {
    std::size_t bytes;
    // The partition the iterator ends in (0 first, 1 second, 2 past the end) and
    // the bytes into it.
    int partition;
    std::ptrdiff_t within;
};

TEST_F(CopyToVectorTest, IteratorEndsJustPastTheBytesWritten) {
    // 8 bytes fill the first partition exactly, so the position is already at the start of the
    // second; 10 put 8 in the first and 2 in the second; 16 leave the empty iterator.
    const PositionCase cases[] = {{0, 0, 0}, {3, 0, 3}, {8, 1, 0}, {10, 1, 2}, {16, 2, 0}};
    for (const PositionCase& c : cases) {
        const VectoredIterator start = VectoredIterator::begin(chain_);
        const VectoredIterator end = copyToVector(input_.data(), input_.data() + c.bytes, start);
        BufferHeader* const partitions[] = {chain_.first(), second_, nullptr};
        EXPECT_EQ(end.partition, partitions[c.partition]) << c.bytes;
        if (end.partition != nullptr) {
            EXPECT_EQ(end.current, end.partition->data() + c.within) << c.bytes;
            EXPECT_EQ(end.last, end.partition->data() + 8) << c.bytes;
        } else {
            EXPECT_EQ(end.current, nullptr) << c.bytes;
        }
        const std::vector<uint8_t> written = chainBytes();
        EXPECT_TRUE(std::equal(input_.begin(), input_.begin() + static_cast<long>(c.bytes),
                               written.begin()))
            << c.bytes;
    }
}

TEST_F(CopyToVectorTest, WritesContinueFromTheReturnedPosition) {
    VectoredIterator it = VectoredIterator::begin(chain_);
    it = copyToVector(input_.data(), input_.data() + 5, it);
    // The first call left 3 bytes of room, so these 6 split 3 and 3 over the border, and the last
    // call fills the remaining 5.
    it = copyToVector(input_.data() + 5, input_.data() + 11, it);
    copyToVector(input_.data() + 11, input_.data() + 16, it);
    EXPECT_EQ(chainBytes(), std::vector<uint8_t>(input_.begin(), input_.begin() + 16));
}

TEST_F(CopyToVectorTest, WritingPastTheLastPartitionThrowsAndKeepsWhatFit) {
    try {
        // The first 16 bytes go in as 8 and 8; the 17th finds the iterator empty and throws.
        copyToVector(input_.data(), input_.data() + 17, VectoredIterator::begin(chain_));
        FAIL() << "no throw";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "copyToVector write out of range");
    }
    EXPECT_EQ(chainBytes(), std::vector<uint8_t>(input_.begin(), input_.begin() + 16));
    EXPECT_THROW(copyToVector(input_.data(), input_.data() + 1, VectoredIterator{}),
                 std::out_of_range);
}

TEST_F(CopyToVectorTest, StopsAtTheEndPartitionItWasGiven) {
    VectoredIterator it = VectoredIterator::begin(chain_);
    // With the second partition as the end, the iterator turns empty after 8 bytes. The ninth
    // throws, and byte 8 keeps the zero from the set-up.
    it.end = second_;
    EXPECT_THROW(copyToVector(input_.data(), input_.data() + 9, it), std::out_of_range);
    EXPECT_EQ(chainBytes()[8], 0u);
}

}  // namespace
}  // namespace quorvel
