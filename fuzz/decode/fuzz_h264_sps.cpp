/*
 * Feeds the input to the SPS parser twice, through the NAL unit entry and as a bare payload behind
 * the header byte. Only the NAL unit result is checked: it must give a positive picture size and
 * survive the round trip.
 */
#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/h264/bit_reader.h"
#include "decode/h264/bit_writer.h"
#include "decode/h264/sequence_parameter_set.h"
#include "decode/h264/sps_parser.h"
#include "decode/h264/sps_writer.h"

using namespace quorvel;

namespace {

constexpr size_t kWriteBuffer = 64 * 1024;

}  // namespace

// Input: an SPS NAL unit, header byte first. An SPS that parses must write back
// and parse again to the same fields.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SequenceParameterSet sps;
    SpsError error;
    const bool parsed = parseSpsNalUnit(data, size, sps, error);
    // Both calls also run after a failed parse, so they must cope with fields left partly filled.
    error.describe();
    spsPictureSize(sps);
    // Without this check, size - 1 would wrap around for empty input.
    if (size > 0) {
        BitReader raw(data + 1, size - 1);
        SequenceParameterSet rawSps;
        parseSps(raw, rawSps);
    }
    if (!parsed) {
        return 0;
    }
    const PictureSize picture = spsPictureSize(sps);
    if (picture.width <= 0 || picture.height <= 0) {
        __builtin_trap();
    }
    std::vector<uint8_t> written(kWriteBuffer);
    BitWriter writer(written.data(), written.size());
    if (!writeSps(writer, sps)) {
        __builtin_trap();
    }
    // Only the bytes written are reread, not the zeros filling the rest of the buffer.
    BitReader again(written.data(), writer.bytesWritten());
    SequenceParameterSet reread;
    if (!parseSps(again, reread) || !(reread == sps)) {
        __builtin_trap();
    }
    return 0;
}
