#pragma once

#include <cstddef>
#include <vector>

#include "tests/support/device/wire.h"

namespace quorvel::testing::device {

// Where each picture of an H.264 stream is shown. `firstSlices` holds each
// picture's first slice NAL unit (no start code) in decode order, `sps` the
// stream's sequence parameter set; the answer gives, for each picture, its place
// in display order. Pictures are ordered by their picture order count between
// IDR pictures, as a decoder outputs them, so a stream with B-frames shows its
// pictures in another order than it sends them. Throws std::runtime_error for a
// parameter set or slice header it cannot read, and for picture order count type
// 1, which it does not follow.
std::vector<size_t> displayPositions(const Bytes& sps,
                                     const std::vector<const Bytes*>& firstSlices);

}  // namespace quorvel::testing::device
