#pragma once

#include "foundation/buffers/media_sample.h"
#include "ryx/objects/ryx_records.h"

namespace quorvel::ryx {

// What a received sample header puts into its sample: the session id comes out 0
// (the stream retriever stamps it) and the local flag false; the reserved field
// and the data offset stay behind.
SampleInfo toSampleInfo(const SampleHeader& header);
// The header an outgoing sample is written with: data offset 36, reserved 0. The
// local flag and the session id do not travel.
SampleHeader toSampleHeader(const SampleInfo& info);

}  // namespace quorvel::ryx
