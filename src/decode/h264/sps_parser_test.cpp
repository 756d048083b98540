/*
 * Tests the SPS parser mainly by round trip: a struct is filled in, written by writeSps(), parsed
 * back and compared as a whole. Cases for limits, cropping and trailing bits start from a set that
 * parses and change one thing, so that a refusal can be traced to that change. Raw hex bytes serve
 * where the exact bit pattern matters, and the size and unescaping helpers are also called
 * directly. Because the comparison covers every field, a struct must leave at its default whatever
 * its syntax doesn't code.
 */
#include "decode/h264/sps_parser.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decode/h264/bit_reader.h"
#include "decode/h264/bit_writer.h"
#include "decode/h264/emulation_prevention.h"
#include "decode/h264/sequence_parameter_set.h"
#include "decode/h264/sps_writer.h"
#include "tests/support/hex_bytes.h"

namespace quorvel {
namespace {

using testing::bytesFromHex;

// Scratch space for rbspOf(), well above what the sets here need; the result is cut to the bytes
// written.
constexpr size_t kLargeBuffer = 64 * 1024;

// A progressive 4:2:0 Baseline SPS of 320x240 with no VUI.
SequenceParameterSet baselineSps() {
    SequenceParameterSet sps;
    sps.profileIdc = 66;
    sps.constraintSetFlags[1] = true;
    sps.levelIdc = 30;
    sps.log2MaxFrameNumMinus4 = 4;
    // Type 2 codes no further order-count fields, which keeps this set short.
    sps.picOrderCntType = 2;
    sps.maxNumRefFrames = 1;
    // Sizes are coded less one: (19 + 1) * 16 = 320 and (14 + 1) * 16 = 240.
    sps.picWidthInMbsMinus1 = 19;
    sps.picHeightInMapUnitsMinus1 = 14;
    sps.frameMbsOnlyFlag = true;
    sps.direct8x8InferenceFlag = true;
    return sps;
}

// Builds cpbCntMinus1 + 1 entries, as the syntax demands, so a test can vary the count without
// making the struct inconsistent. The values differ by index, so that swapped or repeated entries
// would show.
HrdParameters hrdWith(uint32_t cpbCntMinus1) {
    HrdParameters hrd;
    hrd.cpbCntMinus1 = cpbCntMinus1;
    hrd.bitRateScale = 4;
    hrd.cpbSizeScale = 3;
    for (uint32_t i = 0; i <= cpbCntMinus1; ++i) {
        hrd.cpbs.push_back({1000 + i, 2000 + i, i % 2 == 1});
    }
    hrd.initialCpbRemovalDelayLengthMinus1 = 23;
    hrd.cpbRemovalDelayLengthMinus1 = 22;
    hrd.dpbOutputDelayLengthMinus1 = 21;
    hrd.timeOffsetLength = 24;
    return hrd;
}

// A High SPS with every optional part present: scaling lists, a picture order
// count cycle, interlaced cropping and a VUI with both HRDs.
SequenceParameterSet fullHighSps() {
    SequenceParameterSet sps = baselineSps();
    sps.profileIdc = 100;
    sps.constraintSetFlags = {};
    sps.levelIdc = 40;
    sps.seqParameterSetId = 3;
    sps.bitDepthLumaMinus8 = 2;
    sps.bitDepthChromaMinus8 = 2;
    sps.seqScalingMatrixPresentFlag = true;
    sps.scalingListPresentFlags[0] = true;
    sps.scalingListDeltas[0] = {-8};  // next scale 0: the list ends at once
    sps.scalingListPresentFlags[6] = true;
    // List 6 is the first 8x8 list and so needs 64 deltas. The scale goes 8, 11, 9, 12, 10 and so
    // on up to 40, never reaching 0, so the list doesn't end early.
    for (int i = 0; i < 64; ++i) {
        sps.scalingListDeltas[6].push_back(i % 2 == 0 ? 3 : -2);
    }
    sps.picOrderCntType = 1;
    sps.offsetForNonRefPic = -5;
    sps.offsetForTopToBottomField = 7;
    sps.numRefFramesInPicOrderCntCycle = 3;
    // The last offset takes a 35-bit signed Exp-Golomb code, which covers codes longer than 32
    // bits whose value still fits.
    sps.offsetForRefFrame = {2, -2, 100000};
    sps.maxNumRefFrames = 4;
    // 120 * 16 = 1920 wide and 34 * 2 * 16 = 1088 high. The bottom offset of 2, in units of 4
    // rows, brings the height to 1080.
    sps.picWidthInMbsMinus1 = 119;
    sps.picHeightInMapUnitsMinus1 = 33;
    sps.frameMbsOnlyFlag = false;
    sps.mbAdaptiveFrameFieldFlag = true;
    sps.frameCroppingFlag = true;
    sps.frameCropBottomOffset = 2;
    sps.vuiParametersPresentFlag = true;
    VuiParameters& vui = sps.vui;
    vui.aspectRatioInfoPresentFlag = true;
    // Needed for the width and height below to be coded at all; with another value they would read
    // back as 0.
    vui.aspectRatioIdc = VuiParameters::kExtendedSar;
    vui.sarWidth = 64;
    vui.sarHeight = 45;
    vui.overscanInfoPresentFlag = true;
    vui.overscanAppropriateFlag = true;
    vui.videoSignalTypePresentFlag = true;
    vui.videoFormat = 5;
    vui.videoFullRangeFlag = true;
    vui.colourDescriptionPresentFlag = true;
    vui.colourPrimaries = 1;
    vui.transferCharacteristics = 1;
    vui.matrixCoefficients = 1;
    vui.chromaLocInfoPresentFlag = true;
    vui.chromaSampleLocTypeTopField = 5;
    vui.chromaSampleLocTypeBottomField = 4;
    vui.timingInfoPresentFlag = true;
    vui.numUnitsInTick = 1001;
    vui.timeScale = 60000;
    vui.fixedFrameRateFlag = true;
    vui.nalHrdParametersPresentFlag = true;
    // Two entries here and one in the VCL block, so that mixing up the two would fail the
    // comparison.
    vui.nalHrd = hrdWith(1);
    vui.vclHrdParametersPresentFlag = true;
    vui.vclHrd = hrdWith(0);
    vui.lowDelayHrdFlag = true;
    vui.picStructPresentFlag = true;
    vui.bitstreamRestrictionFlag = true;
    vui.motionVectorsOverPicBoundariesFlag = true;
    vui.maxBytesPerPicDenom = 2;
    vui.maxBitsPerMbDenom = 1;
    vui.log2MaxMvLengthHorizontal = 15;
    vui.log2MaxMvLengthVertical = 13;
    vui.maxNumReorderFrames = 2;
    vui.maxDecFrameBuffering = 4;
    return sps;
}

// Encodes a set into its RBSP, without NAL header or escaping bytes. Tests of refused values also
// come through here, so they count on writeSps() to encode numbers past the parser's limits.
std::vector<uint8_t> rbspOf(const SequenceParameterSet& sps) {
    std::vector<uint8_t> bytes(kLargeBuffer);
    BitWriter writer(bytes.data(), bytes.size());
    EXPECT_TRUE(writeSps(writer, sps));
    bytes.resize(writer.bytesWritten());
    return bytes;
}

struct Parsed {
    bool ok = false;
    SequenceParameterSet sps;
    SpsError error;
};

// Each call starts with fresh outputs, so nothing from one case can leak into the next.
Parsed parse(const std::vector<uint8_t>& rbsp) {
    Parsed parsed;
    BitReader reader(rbsp.data(), rbsp.size());
    parsed.ok = parseSps(reader, parsed.sps, parsed.error);
    return parsed;
}

TEST(SpsParserTest, ReadsBackEveryOptionalPartItWasWrittenWith) {
    struct Case {
        const char* name;
        SequenceParameterSet sps;
    };
    SequenceParameterSet withSar = baselineSps();
    withSar.vuiParametersPresentFlag = true;
    withSar.vui.aspectRatioInfoPresentFlag = true;
    // A value other than 255, so no explicit width and height follow.
    withSar.vui.aspectRatioIdc = 1;
    SequenceParameterSet fourFourFour = fullHighSps();
    fourFourFour.profileIdc = 244;
    // Format 3 makes lists 8 to 11 part of the syntax; list 11 is the last that can be present.
    fourFourFour.chromaFormatIdc = 3;
    fourFourFour.separateColourPlaneFlag = true;
    fourFourFour.scalingListPresentFlags[11] = true;
    // The scale goes 8, 9, 11, 8, and the zeros appended below hold it at 8. All 64 deltas must be
    // given, since the list never ends itself.
    fourFourFour.scalingListDeltas[11] = {1, 2, -3};
    fourFourFour.scalingListDeltas[11].resize(64, 0);
    SequenceParameterSet pocType0 = baselineSps();
    pocType0.picOrderCntType = 0;
    pocType0.log2MaxPicOrderCntLsbMinus4 = 2;
    const Case cases[] = {
        {"baseline", baselineSps()},
        {"high with every part", fullHighSps()},
        {"4:4:4 with twelve lists", fourFourFour},
        {"VUI with only an aspect ratio", withSar},
        {"picture order count type 0", pocType0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> rbsp = rbspOf(c.sps);
        const Parsed parsed = parse(rbsp);
        EXPECT_TRUE(parsed.ok) << parsed.error.describe();
        EXPECT_EQ(parsed.sps, c.sps);
        // Writing the parsed set again must give identical bytes, which shows that the struct
        // alone holds all that the bitstream said.
        EXPECT_EQ(rbspOf(parsed.sps), rbsp);
    }
}

TEST(SpsParserTest, ChromaBlockIsReadOnlyForTheProfilesThatCarryIt) {
    // After seq_parameter_set_id, Baseline reads 010 as log2_max_frame_num_minus4
    // and 011 as pic_order_cnt_type; a High profile reads them as chroma_format_idc
    // and bit_depth_luma_minus8.
    SequenceParameterSet baseline = baselineSps();
    // A value of 1 is coded 010, and the order count type 2 that follows is coded 011.
    baseline.log2MaxFrameNumMinus4 = 1;
    std::vector<uint8_t> rbsp = rbspOf(baseline);
    const Parsed asBaseline = parse(rbsp);
    ASSERT_TRUE(asBaseline.ok) << asBaseline.error.describe();
    EXPECT_EQ(asBaseline.sps.chromaFormatIdc, 1u);
    EXPECT_EQ(asBaseline.sps.log2MaxFrameNumMinus4, 1u);

    // Only the profile byte changes; the remaining bits still follow the Baseline layout. That is
    // why success isn't asserted below, just the fields read from the two codes: 010 gives 1 and
    // 011 gives 2.
    rbsp[0] = 100;
    const Parsed asHigh = parse(rbsp);
    EXPECT_EQ(asHigh.sps.profileIdc, 100u);
    EXPECT_EQ(asHigh.sps.chromaFormatIdc, 1u);
    EXPECT_EQ(asHigh.sps.bitDepthLumaMinus8, 2u);
}

// Also clears what only type 1 codes. Values left over from fullHighSps() would not be written,
// and the comparison after parsing would fail.
void usePicOrderCntType(SequenceParameterSet& sps, uint32_t type) {
    sps.picOrderCntType = type;
    sps.offsetForNonRefPic = 0;
    sps.offsetForTopToBottomField = 0;
    sps.numRefFramesInPicOrderCntCycle = 0;
    sps.offsetForRefFrame.clear();
}

// The adaptive flag must go too, as it isn't coded when frame_mbs_only_flag is set.
void useProgressive(SequenceParameterSet& sps) {
    sps.frameMbsOnlyFlag = true;
    sps.mbAdaptiveFrameFieldFlag = false;
}

// Each limit: the value at it parses, one past it is refused naming the field.
TEST(SpsParserTest, RefusesEachCountPastItsLimit) {
    struct Case {
        const char* field;
        uint32_t limit;
        // Called once with the limit and once with the limit plus one, each time on a fresh
        // fullHighSps().
        std::function<void(SequenceParameterSet&, uint32_t)> set;
    };
    const Case cases[] = {
        {"seq_parameter_set_id", 31,
         [](SequenceParameterSet& s, uint32_t v) { s.seqParameterSetId = v; }},
        {"chroma_format_idc", 3,
         [](SequenceParameterSet& s, uint32_t v) {
             s.chromaFormatIdc = v;
             // The number of list flags depends on the format, so the lists are left out to vary
             // the format alone.
             s.seqScalingMatrixPresentFlag = false;
             s.scalingListPresentFlags = {};
             s.scalingListDeltas = {};
         }},
        {"bit_depth_luma_minus8", 6,
         [](SequenceParameterSet& s, uint32_t v) { s.bitDepthLumaMinus8 = v; }},
        {"bit_depth_chroma_minus8", 6,
         [](SequenceParameterSet& s, uint32_t v) { s.bitDepthChromaMinus8 = v; }},
        {"delta_scale", 127,
         [](SequenceParameterSet& s, uint32_t v) {
             // List 7 is an 8x8 list that fullHighSps() leaves absent. At 127 the scale becomes
             // 135 and the zeros hold it there, so 64 deltas are needed.
             s.scalingListDeltas[7] = {static_cast<int32_t>(v)};
             s.scalingListPresentFlags[7] = true;
             s.scalingListDeltas[7].resize(64, 0);
         }},
        {"log2_max_frame_num_minus4", 12,
         [](SequenceParameterSet& s, uint32_t v) { s.log2MaxFrameNumMinus4 = v; }},
        {"pic_order_cnt_type", 2,
         [](SequenceParameterSet& s, uint32_t v) { usePicOrderCntType(s, v); }},
        {"log2_max_pic_order_cnt_lsb_minus4", 12,
         [](SequenceParameterSet& s, uint32_t v) {
             // The field is coded for type 0 only, while the base set uses type 1.
             usePicOrderCntType(s, 0);
             s.log2MaxPicOrderCntLsbMinus4 = v;
         }},
        {"num_ref_frames_in_pic_order_cnt_cycle", 255,
         [](SequenceParameterSet& s, uint32_t v) {
             s.numRefFramesInPicOrderCntCycle = v;
             // The number of offsets must follow the count, or the set at the limit would not read
             // back equal.
             s.offsetForRefFrame.assign(v, -1);
         }},
        {"max_num_ref_frames", 16,
         [](SequenceParameterSet& s, uint32_t v) { s.maxNumRefFrames = v; }},
        {"pic_width_in_mbs_minus1", 1054,
         [](SequenceParameterSet& s, uint32_t v) {
             // The height is made minimal so that the area limit plays no part: interlaced, it is
             // 1055 x 2 macroblocks.
             s.picWidthInMbsMinus1 = v;
             s.picHeightInMapUnitsMinus1 = 0;
         }},
        {"pic_height_in_map_units_minus1", 1054,
         [](SequenceParameterSet& s, uint32_t v) {
             // Progressive, so that the height in map units is the height in macroblocks and the
             // coded limit of 1054 is the one reached.
             useProgressive(s);
             s.picWidthInMbsMinus1 = 0;
             s.picHeightInMapUnitsMinus1 = v;
         }},
        {"pic_height_in_map_units_minus1", 526,
         [](SequenceParameterSet& s, uint32_t v) {
             // The base set is interlaced, so 527 passes the limit on the coded field but stands
             // for 1056 rows. The check made after the interlace flag refuses it, with 526 as its
             // limit.
             s.picWidthInMbsMinus1 = 0;
             s.picHeightInMapUnitsMinus1 = v;
         }},
        {"frame size in macroblocks", 139264,
         [](SequenceParameterSet& s, uint32_t v) {
             // 1055 x 132 macroblocks fit in the limit; one more row does not.
             useProgressive(s);
             s.picWidthInMbsMinus1 = 1054;
             // The value only picks the height, as a product can't be set directly: 1055 * 132 =
             // 139260 passes and 1055 * 133 = 140315 doesn't.
             s.picHeightInMapUnitsMinus1 = v == 139264 ? 131 : 132;
         }},
        {"chroma_sample_loc_type_top_field", 5,
         [](SequenceParameterSet& s, uint32_t v) { s.vui.chromaSampleLocTypeTopField = v; }},
        {"chroma_sample_loc_type_bottom_field", 5,
         [](SequenceParameterSet& s, uint32_t v) { s.vui.chromaSampleLocTypeBottomField = v; }},
        {"cpb_cnt_minus1", 31,
         [](SequenceParameterSet& s, uint32_t v) { s.vui.nalHrd = hrdWith(v); }},
        {"cpb_cnt_minus1", 31,
         [](SequenceParameterSet& s, uint32_t v) { s.vui.vclHrd = hrdWith(v); }},
        {"max_bytes_per_pic_denom", 16,
         [](SequenceParameterSet& s, uint32_t v) { s.vui.maxBytesPerPicDenom = v; }},
        {"max_bits_per_mb_denom", 16,
         [](SequenceParameterSet& s, uint32_t v) { s.vui.maxBitsPerMbDenom = v; }},
        {"log2_max_mv_length_horizontal", 16,
         [](SequenceParameterSet& s, uint32_t v) { s.vui.log2MaxMvLengthHorizontal = v; }},
        {"log2_max_mv_length_vertical", 16,
         [](SequenceParameterSet& s, uint32_t v) { s.vui.log2MaxMvLengthVertical = v; }},
        {"max_num_reorder_frames", 16,
         [](SequenceParameterSet& s, uint32_t v) { s.vui.maxNumReorderFrames = v; }},
        {"max_dec_frame_buffering", 16,
         [](SequenceParameterSet& s, uint32_t v) { s.vui.maxDecFrameBuffering = v; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        SequenceParameterSet atLimit = fullHighSps();
        c.set(atLimit, c.limit);
        const Parsed accepted = parse(rbspOf(atLimit));
        EXPECT_TRUE(accepted.ok) << accepted.error.describe();
        // Comparing the whole set also shows that the largest allowed value is stored unchanged.
        EXPECT_EQ(accepted.sps, atLimit);

        SequenceParameterSet pastLimit = fullHighSps();
        c.set(pastLimit, c.limit + 1);
        const Parsed refused = parse(rbspOf(pastLimit));
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.error.failure, SpsFailure::OutOfRange) << refused.error.describe();
        // Made a string so that the text is compared, not the pointers.
        EXPECT_EQ(std::string(refused.error.field), c.field);
        // This tells the two height cases apart, since they share a field name but have different
        // limits.
        EXPECT_EQ(refused.error.limit, c.limit);
    }
}

// At -128 the scale becomes 8 - 128 + 256 = 136, and the fifteen zeros after it complete a 4x4
// list. One less is refused.
TEST(SpsParserTest, RefusesDeltaScaleBelowItsLimit) {
    for (const int32_t delta : {-128, -129}) {
        SCOPED_TRACE(delta);
        SequenceParameterSet sps = fullHighSps();
        sps.scalingListDeltas[0] = {delta};
        sps.scalingListDeltas[0].resize(16, 0);
        const Parsed parsed = parse(rbspOf(sps));
        EXPECT_EQ(parsed.ok, delta == -128) << parsed.error.describe();
    }
}

TEST(SpsParserTest, RefusesExpGolombCodesTooLongForThirtyTwoBits) {
    // profile 66, level 30, then seq_parameter_set_id as a run of zero bytes.
    const Parsed zeros = parse(bytesFromHex("42 00 1e" + std::string(2000, '0')));
    EXPECT_FALSE(zeros.ok);
    EXPECT_EQ(zeros.error.failure, SpsFailure::OverlongCode);
    EXPECT_EQ(std::string(zeros.error.field), "seq_parameter_set_id");

    // The longest code that fits decodes to 2^32 - 2, far past the limit.
    const Parsed longest = parse(bytesFromHex("42 00 1e 00 00 00 01 ff ff ff fe"));
    EXPECT_EQ(longest.error.failure, SpsFailure::OutOfRange);
    EXPECT_EQ(longest.error.value, 0xFFFFFFFEu);
}

// Cuts the set at every byte length, from empty to one byte short. The failure must be a
// truncation each time, so no cut may turn into a range or trailing-bits error.
TEST(SpsParserTest, EveryTruncationIsRefusedAndKeepsTheFieldsReadBeforeIt) {
    SequenceParameterSet sps = fullHighSps();
    const std::vector<uint8_t> rbsp = rbspOf(sps);
    bool sawCutInsideVui = false;
    for (size_t length = 0; length < rbsp.size(); ++length) {
        SCOPED_TRACE(length);
        const Parsed parsed = parse(std::vector<uint8_t>(rbsp.begin(), rbsp.begin() + length));
        ASSERT_FALSE(parsed.ok);
        EXPECT_EQ(parsed.error.failure, SpsFailure::Truncated) << parsed.error.describe();
        // This flag is read after the cropping, so once it is set the cropping must be there in
        // full. A caller may depend on that even though the parse failed.
        if (parsed.sps.vuiParametersPresentFlag) {
            sawCutInsideVui = true;
            EXPECT_TRUE(parsed.sps.frameCroppingFlag);
            EXPECT_EQ(parsed.sps.frameCropBottomOffset, 2u);
        }
    }
    // Guards the checks above: without a cut inside the VUI they would never have run.
    EXPECT_TRUE(sawCutInsideVui);
}

TEST(SpsParserTest, TrailingBitsMustBeAStopBitAndZeroPadding) {
    std::vector<uint8_t> rbsp = rbspOf(baselineSps());
    const uint8_t last = rbsp.back();
    // The padding below the stop bit is zero, so the lowest set bit is the stop bit. This set ends
    // in 0x40, where it is bit 6 with six padding bits under it.
    const int stopBit = __builtin_ctz(last);
    ASSERT_GE(stopBit, 1) << "the case needs padding bits";
    struct Case {
        const char* name;
        uint8_t lastByte;
        bool ok;
    };
    const Case cases[] = {
        {"stop bit and zeros", last, true},
        {"no stop bit", static_cast<uint8_t>(last & ~(1u << stopBit)), false},
        {"a one in the padding", static_cast<uint8_t>(last | 0x01), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rbsp.back() = c.lastByte;
        const Parsed parsed = parse(rbsp);
        EXPECT_EQ(parsed.ok, c.ok) << parsed.error.describe();
        if (!c.ok) {
            EXPECT_EQ(parsed.error.failure, SpsFailure::BadTrailingBits);
        }
    }
}

TEST(SpsParserTest, StopByteAfterAByteAlignedLastFieldMustBe0x80) {
    // Find a Baseline SPS whose last field ends on a byte boundary: the codes of
    // seq_parameter_set_id grow by two bits, an empty VUI takes nine.
    SequenceParameterSet sps = baselineSps();
    std::vector<uint8_t> rbsp = rbspOf(sps);
    // Half the counter is the id and its lowest bit switches the VUI. The search ends at id 7 with
    // an empty VUI: 63 + 9 = 72 bits, nine whole bytes, so the stop bit opens a byte of its own.
    for (uint32_t code = 0; code < 2 * 8 && rbsp.back() != 0x80; ++code) {
        sps.seqParameterSetId = code / 2;
        sps.vuiParametersPresentFlag = code % 2 == 1;
        rbsp = rbspOf(sps);
    }
    ASSERT_EQ(rbsp.back(), 0x80);
    EXPECT_TRUE(parse(rbsp).ok);
    // The stop bit is still right, but the last of the seven padding bits is now set.
    rbsp.back() = 0x81;
    const Parsed parsed = parse(rbsp);
    EXPECT_FALSE(parsed.ok);
    EXPECT_EQ(parsed.error.failure, SpsFailure::BadTrailingBits);
    // The trailing bits are checked last, so the fields are already filled when they fail.
    EXPECT_EQ(parsed.sps.seqParameterSetId, sps.seqParameterSetId);
}

// Tests both sides of the boundary. Offsets of 80 + 79 remove 318 of 320 columns, leaving one unit
// of two samples, while 80 + 80 remove all; 119 units leave two rows of 240, and 120 leave none.
// The last case amounts to 8589934588 samples, which in signed 32-bit arithmetic would wrap to -4
// and pass.
TEST(SpsParserTest, RefusesCroppingThatLeavesNoPicture) {
    struct Case {
        const char* name;
        uint32_t left, right, top, bottom;
        bool ok;
    };
    // 320x240 4:2:0: a crop unit is 2 samples each way.
    const Case cases[] = {
        {"one column left", 80, 79, 0, 0, true},
        {"no column left", 80, 80, 0, 0, false},
        {"one row left", 0, 0, 60, 59, true},
        {"no row left", 0, 0, 0, 120, false},
        {"offsets that overflow 32 bits", 0x7FFFFFFF, 0x7FFFFFFF, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SequenceParameterSet sps = baselineSps();
        sps.frameCroppingFlag = true;
        sps.frameCropLeftOffset = c.left;
        sps.frameCropRightOffset = c.right;
        sps.frameCropTopOffset = c.top;
        sps.frameCropBottomOffset = c.bottom;
        const Parsed parsed = parse(rbspOf(sps));
        EXPECT_EQ(parsed.ok, c.ok) << parsed.error.describe();
        if (!c.ok) {
            EXPECT_EQ(parsed.error.failure, SpsFailure::CropOutsidePicture);
            EXPECT_FALSE(parsed.sps.frameCroppingFlag);
            // The refused cropping is cleared, so the size is the full coded one.
            EXPECT_EQ(spsPictureSize(parsed.sps), (PictureSize{320, 240}));
        }
    }
}

// Calls spsPictureSize() on structs without parsing, so the profile may stay Baseline while the
// chroma format varies. With 1376 x 768 coded, an offset of 5 removes 10 columns in 4:2:0 and
// 4:2:2 but 5 in 4:4:4 and monochrome. A bottom offset of 1 removes two rows in 4:2:0 and one in
// the others.
TEST(SpsParserTest, PictureSizeIsTheCodedSizeLessTheCropping) {
    struct Case {
        const char* name;
        uint32_t chromaFormatIdc;
        bool frameMbsOnly;
        uint32_t widthMbs, heightMapUnits, right, bottom;
        PictureSize size;
    };
    const Case cases[] = {
        {"progressive 4:2:0 1080", 1, true, 120, 68, 0, 4, {1920, 1080}},
        {"interlaced 4:2:0 1080", 1, false, 120, 34, 0, 2, {1920, 1080}},
        {"progressive 4:2:0 1366x766", 1, true, 86, 48, 5, 1, {1366, 766}},
        {"progressive 4:2:2", 2, true, 86, 48, 5, 1, {1366, 767}},
        {"progressive 4:4:4", 3, true, 86, 48, 5, 1, {1371, 767}},
        {"progressive monochrome", 0, true, 86, 48, 5, 1, {1371, 767}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SequenceParameterSet sps = baselineSps();
        sps.chromaFormatIdc = c.chromaFormatIdc;
        sps.frameMbsOnlyFlag = c.frameMbsOnly;
        sps.picWidthInMbsMinus1 = c.widthMbs - 1;
        sps.picHeightInMapUnitsMinus1 = c.heightMapUnits - 1;
        sps.frameCroppingFlag = true;
        sps.frameCropRightOffset = c.right;
        sps.frameCropBottomOffset = c.bottom;
        EXPECT_EQ(spsPictureSize(sps), c.size);
    }
}

TEST(SpsParserTest, RemovesEmulationPreventionBytes) {
    struct Case {
        const char* escaped;
        const char* payload;
    };
    // The cases cover a zero count beyond two, the restart after a dropped byte (the second 03 of
    // 00 00 03 03 stays), and single zeros or a leading 03, which drop nothing.
    const Case cases[] = {
        {"00 00 03 01", "00 00 01"},       {"00 00 03 00 00 03", "00 00 00 00"},
        {"00 00 00 03 02", "00 00 00 02"}, {"00 00 03 03", "00 00 03"},
        {"00 03 00 03", "00 03 00 03"},    {"03 00 00", "03 00 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.escaped);
        const std::vector<uint8_t> escaped = bytesFromHex(c.escaped);
        EXPECT_EQ(removeEmulationPrevention(escaped.data(), escaped.size()),
                  bytesFromHex(c.payload));
    }
}

TEST(SpsParserTest, NalUnitIsReadWithoutItsEmulationPreventionBytes) {
    // A 320x240 Baseline SPS whose timing (1/50) holds two escaped zero runs.
    const std::vector<uint8_t> nal =
        bytesFromHex("67 42 c0 0d d9 01 41 fb 01 10 00 00 03 00 10 00 00 03 03 20 f1 42 a4 80");
    SequenceParameterSet sps;
    SpsError error;
    ASSERT_TRUE(parseSpsNalUnit(nal.data(), nal.size(), sps, error)) << error.describe();
    EXPECT_EQ(spsPictureSize(sps), (PictureSize{320, 240}));
    EXPECT_EQ(sps.vui.numUnitsInTick, 1u);
    EXPECT_EQ(sps.vui.timeScale, 50u);

    // Read as it stands, the escaped bytes shift the timing and everything after it.
    BitReader raw(nal.data() + 1, nal.size() - 1);
    // Starts past the header byte, as parseSps() expects, so the escaping bytes are the only
    // difference from the call above.
    SequenceParameterSet rawSps;
    EXPECT_FALSE(parseSps(raw, rawSps));
    // The failed parse keeps what it read, so the wrong timing can be looked at.
    EXPECT_NE(rawSps.vui.timeScale, 50u);
}

TEST(SpsParserTest, RefusesNalUnitsThatAreNotSequenceParameterSets) {
    struct Case {
        const char* nal;
        SpsFailure failure;
    };
    // 0x68 has type 8, and 0xe7 has type 7 but its top bit set. 0x27 differs from the usual 0x67
    // only in bits that aren't checked, so it gets past the header; its three bytes hold profile,
    // flags and level, and the id is then missing.
    const Case cases[] = {
        {"", SpsFailure::NotSequenceParameterSet},
        {"68 ce 38 80", SpsFailure::NotSequenceParameterSet},  // a picture parameter set
        {"e7 42 c0 0d", SpsFailure::NotSequenceParameterSet},  // forbidden_zero_bit set
        {"27 42 c0 0d", SpsFailure::Truncated},                // an SPS, cut short
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nal);
        const std::vector<uint8_t> bytes = bytesFromHex(c.nal);
        SequenceParameterSet sps;
        SpsError error;
        EXPECT_FALSE(parseSpsNalUnit(bytes.data(), bytes.size(), sps, error));
        EXPECT_EQ(error.failure, c.failure) << error.describe();
    }
}

TEST(SpsWriterTest, RefusesABufferTooSmallForTheSps) {
    const SequenceParameterSet sps = fullHighSps();
    const size_t needed = rbspOf(sps).size();
    for (size_t size : {size_t{0}, size_t{1}, needed - 1}) {
        SCOPED_TRACE(size);
        // One byte more than the writer is told about, filled with a marker that must survive,
        // which shows that nothing is written past the given size. It also keeps back() valid for
        // a size of 0.
        std::vector<uint8_t> bytes(size + 1, 0xEE);
        BitWriter writer(bytes.data(), size);
        EXPECT_FALSE(writeSps(writer, sps));
        EXPECT_EQ(bytes.back(), 0xEE);
    }
    // A buffer of exactly the needed size must do, so the refusals above come from the missing
    // space alone.
    std::vector<uint8_t> exact(needed);
    BitWriter writer(exact.data(), exact.size());
    EXPECT_TRUE(writeSps(writer, sps));
}

}  // namespace
}  // namespace quorvel
