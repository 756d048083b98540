#pragma once

#include <cstdint>
#include <vector>

#include "decode/frames/media_frame.h"
#include "foundation/base/time.h"

namespace quorvel::testing {

// Decoded audio frames that own their samples, as the decoder hands them on: the
// sample's time in the frame's sample information.
//
// 16-bit interleaved; `samples` holds channels x frames values. The plane records
// one channel's bytes, as the decoder records an interleaved plane.
MediaFramePtr s16Frame(const Time& time, uint32_t sampleRate, uint32_t channels,
                       const std::vector<int16_t>& samples, bool catchUp = false);
// Float planar, one vector per channel.
MediaFramePtr floatFrame(const Time& time, uint32_t sampleRate,
                         const std::vector<std::vector<float>>& planes);
// Mono 16-bit whose sample i is (first + i) mod 32768: a ramp that shows where each
// played sample came from.
MediaFramePtr rampFrame(const Time& time, uint32_t sampleRate, uint32_t count, uint32_t first,
                        bool catchUp = false);

}  // namespace quorvel::testing
