#pragma once

#include "present/geometry/basic_rectangle.h"

namespace quorvel {

// A frame much larger than where it is drawn is first halved, level by level, so
// that the final minification never covers more than a factor of two. Level 1 is
// the half-size copy (integer halving), level 2 the quarter-size copy, and so on.

// How many halvings drawing a `source`-sized frame into `destination` takes: a
// level is made while both of its dimensions still exceed the destination's. 0 for
// an empty destination, which is drawn from the frame itself.
int halvingLevelCount(const BasicRectSize<int>& source, const BasicRectSize<int>& destination);

// The size of halving `level` of a `source`-sized frame; level 0 is the frame.
BasicRectSize<int> halvedSize(const BasicRectSize<int>& source, int level);

}  // namespace quorvel
