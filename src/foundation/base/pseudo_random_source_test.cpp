/*
 * Checks that the random source does not depend on the clock, that fill stays within its buffer,
 * and that the output is plausibly spread. The checks on random values are statistical, with
 * limits wide enough that chance failures are very unlikely.
 */
#include "foundation/base/pseudo_random_source.h"

#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/base/time_provider.h"

namespace quorvel {
namespace {

class FixedClock : public TimeProvider {
public:
    Time now() override { return Time(5489); }
    SteadyTime steadyNow() override { return SteadyTime(0); }
};

TEST(PseudoRandomSource, SameClockReadingDoesNotGiveTheSameSequence) {
    FixedClock clock;
    PseudoRandomSource a(clock);
    PseudoRandomSource b(clock);
    std::vector<uint64_t> first, second;
    for (int i = 0; i < 4; ++i) {
        first.push_back(a.next64());
        second.push_back(b.next64());
    }
    EXPECT_NE(first, second);
}

TEST(PseudoRandomSource, FillCoversEveryLengthAndLooksUniform) {
    PseudoRandomSource source;
    for (uint64_t length : {0u, 1u, 3u, 4u, 6u, 1000u}) {
        // One guard byte on each side of the filled range shows a write outside it; length 0 must
        // leave both untouched as well.
        std::vector<uint8_t> buffer(length + 2, 0xAB);
        source.fill(buffer.data() + 1, length);
        EXPECT_EQ(buffer.front(), 0xAB);
        EXPECT_EQ(buffer.back(), 0xAB) << "fill wrote past " << length;
    }
    std::vector<uint8_t> bytes(1 << 16);
    source.fill(bytes.data(), bytes.size());
    std::vector<int> counts(256);
    for (uint8_t b : bytes) {
        ++counts[b];
    }
    for (int c : counts) {
        EXPECT_GT(c, 128);  // expected 256 each; far outside chance below 128
    }
    std::set<uint32_t> values;
    for (int i = 0; i < 1000; ++i) {
        values.insert(source.next32());
    }
    // Leaves room for a few repeated values, since distinct draws are likely but not guaranteed.
    EXPECT_GT(values.size(), 990u);
}

}  // namespace
}  // namespace quorvel
