#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "decode/h264/bit_reader.h"
#include "decode/h264/sequence_parameter_set.h"

namespace quorvel {

// Why a sequence parameter set was refused.
enum class SpsFailure {
    None,
    Truncated,                // a field runs past the end of the bytes
    OverlongCode,             // an Exp-Golomb code too long for 32 bits
    OutOfRange,               // a field beyond its H.264 limit
    CropOutsidePicture,       // the cropping leaves no picture
    BadTrailingBits,          // the stop bit and its zero padding are wrong
    NotSequenceParameterSet,  // the NAL unit header is not that of an SPS
};

const char* spsFailureName(SpsFailure failure);

struct SpsError {
    SpsFailure failure = SpsFailure::None;
    // The syntax element that failed ("" when none is to blame).
    const char* field = "";
    uint32_t value = 0;
    uint32_t limit = 0;

    // "OutOfRange: cpb_cnt_minus1 32 over 31", for logs.
    std::string describe() const;
};

// H.264 limits on the counts and sizes an SPS names; a value past one is refused
// before it sizes or bounds any later read.
struct SpsLimits {
    static constexpr uint32_t kMaxSeqParameterSetId = 31;
    static constexpr uint32_t kMaxChromaFormatIdc = 3;
    static constexpr uint32_t kMaxBitDepthMinus8 = 6;
    static constexpr int32_t kMinDeltaScale = -128;
    static constexpr int32_t kMaxDeltaScale = 127;
    static constexpr uint32_t kMaxLog2MaxFrameNumMinus4 = 12;
    static constexpr uint32_t kMaxPicOrderCntType = 2;
    static constexpr uint32_t kMaxLog2MaxPicOrderCntLsbMinus4 = 12;
    static constexpr uint32_t kMaxRefFramesInPicOrderCntCycle = 255;
    static constexpr uint32_t kMaxNumRefFrames = 16;
    // The largest frame of the highest level, and the longest side it allows.
    static constexpr uint32_t kMaxFrameSizeInMbs = 139264;
    static constexpr uint32_t kMaxFrameSideInMbs = 1055;
    static constexpr uint32_t kMaxChromaSampleLocType = 5;
    static constexpr uint32_t kMaxCpbCntMinus1 = 31;
    static constexpr uint32_t kMaxDenom = 16;
    static constexpr uint32_t kMaxLog2MvLength = 16;
    static constexpr uint32_t kMaxFrameBuffering = 16;
};

// Reads an SPS RBSP (the bytes after the NAL unit header, emulation-prevention
// bytes already removed) into `sps`, in syntax order. True when every field was
// read within its limit and the trailing bits are right. On false `sps` keeps
// what was read before the failure, so a caller that needs only the cropping can
// use it when the failure came after it; cropping that leaves no picture is
// cleared rather than kept.
bool parseSps(BitReader& reader, SequenceParameterSet& sps);
bool parseSps(BitReader& reader, SequenceParameterSet& sps, SpsError& error);

// Parses a whole SPS NAL unit: checks its header, removes its emulation-prevention
// bytes, then reads the RBSP as above.
bool parseSpsNalUnit(const uint8_t* data, size_t size, SequenceParameterSet& sps, SpsError& error);

}  // namespace quorvel
