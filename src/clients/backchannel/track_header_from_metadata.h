#pragma once

#include "decode/codecs/track_info.h"
#include "ryx/objects/ryx_records.h"

namespace quorvel {

// The track header that describes `info` on the wire.
tkx::TrackHeader trackHeaderFrom(const TrackInfo& info);

}  // namespace quorvel
