#include "present/geometry/halving_chain.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

struct Chain {
    BasicRectSize<int> source;
    BasicRectSize<int> destination;
    int levels;
    BasicRectSize<int> drawn;
};

class HalvingChain : public testing::TestWithParam<Chain> {};

TEST_P(HalvingChain, DrawsTheLastLevelThatStillExceedsTheDestination) {
    const Chain& c = GetParam();
    const int levels = halvingLevelCount(c.source, c.destination);
    EXPECT_EQ(levels, c.levels);
    EXPECT_EQ(halvedSize(c.source, levels), c.drawn);
}

INSTANTIATE_TEST_SUITE_P(Cases, HalvingChain,
                         testing::Values(
                             // 960x540 and 480x270 are made; 240x135 would not exceed 400x225.
                             Chain{{1920, 1080}, {400, 225}, 2, {480, 270}},
                             // 960 is not greater than 1000.
                             Chain{{1920, 1080}, {1000, 600}, 0, {1920, 1080}},
                             // Both dimensions must exceed: 540 is not greater than 1000.
                             Chain{{1920, 1080}, {100, 1000}, 0, {1920, 1080}},
                             Chain{{1920, 1080}, {959, 539}, 1, {960, 540}},
                             Chain{{1920, 1080}, {960, 539}, 0, {1920, 1080}},
                             // Integer halving of odd sizes.
                             Chain{{1001, 999}, {100, 100}, 3, {125, 124}},
                             Chain{{1920, 1080}, {0, 225}, 0, {1920, 1080}},
                             Chain{{1920, 1080}, {1, 1}, 9, {3, 2}}));

}  // namespace
}  // namespace quorvel
