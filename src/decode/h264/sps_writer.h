#pragma once

#include "decode/h264/bit_writer.h"
#include "decode/h264/sequence_parameter_set.h"

namespace quorvel {

// Writes `sps` as an RBSP (no NAL unit header, no emulation prevention) with the
// same syntax the parser reads: each field in the width or code it is read with,
// under the same conditions, then the stop bit and zero bits to the byte boundary.
// The scaling lists write their stored deltas and pic_order_cnt_type 1 writes
// every stored offset_for_ref_frame. True when nothing overflowed the writer.
bool writeSps(BitWriter& writer, const SequenceParameterSet& sps);

}  // namespace quorvel
