#pragma once

#include <cstdint>
#include <vector>

#include "decode/frames/media_frame.h"
#include "foundation/base/media_types.h"
#include "foundation/base/time.h"

namespace quorvel::testing {

// Decodes an audio track through the engine's FFmpeg decoder driver, one packet a
// sample, packet i stamped `times[i]`, as a stream's samples reach the decoder.
// Fails the calling test when the driver does not finish.
std::vector<MediaFramePtr> decodeAudio(mtype::CodecType codec, uint32_t clockRate,
                                       const std::vector<std::vector<uint8_t>>& packets,
                                       const std::vector<Time>& times);

// The frames of an ADTS stream (AAC with a header on every frame).
std::vector<std::vector<uint8_t>> splitAdts(const std::vector<uint8_t>& stream);

}  // namespace quorvel::testing
