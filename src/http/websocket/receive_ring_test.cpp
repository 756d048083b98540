/*
 * Checks the ring through its public calls: wrapped free space, refusal when full, and delivery
 * into several user buffers. The small capacities make positions easy to follow by hand, and
 * take() drains bytes between steps so that a test can move the read position.
 */
#include "http/websocket/receive_ring.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// Runs a whole read cycle and returns up to `count` bytes, fewer if the ring holds less. The reset
// matters because the next beginUserRead would otherwise throw.
std::string take(ReceiveRing& ring, size_t count) {
    std::string out(count, '\0');
    MutableBuffer buffer{out.data(), out.size()};
    ring.beginUserRead(&buffer, 1, false);
    size_t delivered = 0;
    ring.userReadDone(delivered);
    ring.resetUserRead();
    out.resize(delivered);
    return out;
}

TEST(ReceiveRing, WriteRegionsWrapAndAreCutToTheLimit) {
    ReceiveRing ring(16);
    ASSERT_EQ(ring.writeAndDeliver(reinterpret_cast<const uint8_t*>("0123456789"), 10), 10u);
    ASSERT_EQ(take(ring, 6), "012345");
    // 4 bytes held at 6..9: the free space is 10..15 then 0..5.
    MutableBuffer regions[2];
    struct Case {
        uint64_t limit;
        size_t count;
        size_t first;
        size_t second;
    };
    // Both regions hold 6 bytes. Limit 6 ends exactly at the first region, so one is returned;
    // limit 9 leaves 9 - 6 = 3 for the second.
    for (const Case& c : {Case{0, 2, 6, 6}, Case{4, 1, 4, 0}, Case{6, 1, 6, 0}, Case{9, 2, 6, 3},
                          Case{100, 2, 6, 6}}) {
        ASSERT_EQ(ring.writeRegionsUpTo(regions, c.limit), c.count) << "limit " << c.limit;
        EXPECT_EQ(regions[0].size, c.first) << "limit " << c.limit;
        if (c.count == 2) {
            EXPECT_EQ(regions[1].size, c.second) << "limit " << c.limit;
        }
    }
    ASSERT_EQ(ring.writeRegionsUpTo(regions, 0), 2u);
    std::memcpy(regions[0].data, "ABCDEF", 6);
    std::memcpy(regions[1].data, "GH", 2);
    ring.commitAndDeliver(8);
    // The 4 old bytes come out before the 8 committed ones, which proves that the wrapped regions
    // are read in order.
    EXPECT_EQ(take(ring, 100), "6789ABCDEFGH");
    EXPECT_TRUE(ring.empty());
}

TEST(ReceiveRing, FullRingTakesNothingAndOffersNoRegion) {
    ReceiveRing ring(8);
    EXPECT_EQ(ring.writeAndDeliver(reinterpret_cast<const uint8_t*>("0123456789"), 10), 8u);
    MutableBuffer regions[2];
    EXPECT_EQ(ring.writeRegionsUpTo(regions, 0), 0u);
    EXPECT_EQ(ring.writeAndDeliver(reinterpret_cast<const uint8_t*>("x"), 1), 0u);
}

TEST(ReceiveRing, UserReadFillsAcrossBuffersAndCompleteFillWaitsForAll) {
    ReceiveRing ring(64);
    char a[3] = {};
    char b[5] = {};
    // The leading zero-size buffer must be skipped without ending the read.
    const MutableBuffer buffers[] = {{a, 0}, {a, sizeof a}, {b, sizeof b}};
    ring.beginUserRead(buffers, 3, true);
    EXPECT_THROW(ring.beginUserRead(buffers, 3, true), std::logic_error);
    size_t delivered = 0;
    ring.writeAndDeliver(reinterpret_cast<const uint8_t*>("abcd"), 4);
    EXPECT_FALSE(ring.userReadDone(delivered));
    EXPECT_EQ(delivered, 4u);
    // 4 + 6 bytes arrive for 8 requested, so 2 stay in the ring for take() below.
    ring.writeAndDeliver(reinterpret_cast<const uint8_t*>("efghij"), 6);
    EXPECT_TRUE(ring.userReadDone(delivered));
    EXPECT_EQ(delivered, 8u);
    EXPECT_EQ(std::string(a, 3) + std::string(b, 5), "abcdefgh");
    EXPECT_EQ(ring.size(), 2u);
    ring.resetUserRead();
    EXPECT_FALSE(ring.userReadDone(delivered));
    EXPECT_EQ(take(ring, 10), "ij");
}

}  // namespace
}  // namespace quorvel
