/*
 * Checks RingPosition on a ring of 100 bytes, where wraps are easy to work out by hand, and on one
 * without a size.
 */
#include "present/audio/ring_position.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

struct CursorCase {
    uint64_t from;
    uint64_t to;
    uint64_t totalGain;
};

TEST(RingPositionTest, SetPositionCountsForwardWithAtMostOneWrap) {
    // A target below the start means one wrap: 99 to 0 is a single byte. An equal target counts as
    // no movement, not as a full lap.
    const CursorCase cases[] = {{90, 10, 20}, {10, 90, 80}, {40, 40, 0}, {0, 99, 99}, {99, 0, 1}};
    for (const auto& c : cases) {
        RingPosition ring;
        ring.reset(100);
        ring.advance(c.from);
        // advance() has already added to the total, so only the gain is compared.
        const uint64_t before = ring.total;
        ring.setPosition(c.to);
        EXPECT_EQ(ring.total - before, c.totalGain) << c.from << " -> " << c.to;
        EXPECT_EQ(ring.position, c.to);
    }
}

TEST(RingPositionTest, AdvanceWrapsInTheRingAndAnUnsizedRingOnlyCounts) {
    RingPosition ring;
    ring.reset(100);
    ring.advance(250);
    EXPECT_EQ(ring.position, 50u);
    EXPECT_EQ(ring.total, 250u);
    ring.reset(100);
    EXPECT_EQ(ring.total, 0u);

    RingPosition unsized;
    unsized.clear();
    unsized.advance(70);
    EXPECT_EQ(unsized.position, 0u);
    EXPECT_EQ(unsized.total, 70u);
}

}  // namespace
}  // namespace quorvel
