/*
 * Reads an SPS strictly in bitstream order, because where an element starts depends on the lengths
 * and flags of those before it. A NAL unit first passes a header check and loses its escaping
 * bytes; the RBSP parser then resets its outputs and runs one SpsReading over them. The stages are
 * chained with &&, so the first false return stops all later reads and leaves the recorded error
 * as it is. Reader, SPS and error are shared by reference, which is why fields read before a
 * failure reach the caller.
 */
#include "decode/h264/sps_parser.h"

#include <limits>

#include "decode/h264/emulation_prevention.h"

namespace quorvel {

namespace {

// As a limit this makes the range check in ue() pass for every value, since no uint32_t exceeds
// it.
constexpr uint32_t kNoLimit = std::numeric_limits<uint32_t>::max();
constexpr uint8_t kForbiddenZeroBit = 0x80;
constexpr uint8_t kNalUnitTypeMask = 0x1F;
constexpr uint8_t kSpsNalUnitType = 7;
// Six 4x4 lists and two 8x8 lists; 4:4:4 adds four more 8x8 lists for the chroma planes.
constexpr int kScalingListsWithout444 = 8;
constexpr int kSmallScalingLists = 6;
constexpr int kSmallScalingListSize = 16;
constexpr int kLargeScalingListSize = 64;
constexpr int kDeltaScaleModulus = 256;
constexpr int32_t kInitialNextScale = 8;

// One parse: every read goes through a helper that records the first failure and
// answers whether to go on.
class SpsReading {
public:
    SpsReading(BitReader& reader, SequenceParameterSet& sps, SpsError& error)
        : reader_(reader), sps_(sps), error_(error) {}

    // The order is that of the syntax and can't change. Later stages also rely on earlier ones:
    // readCropping() needs the chroma format, the frame size and frame_mbs_only_flag.
    bool run() {
        return readProfile() && readChromaBlock() && readFrameNumbering() && readFrameSize() &&
               readCropping() && readVuiPresence() && readTrailingBits();
    }

private:
    // Returns false so that a caller can record the error and leave in one statement. Only the
    // pointer to the field name is kept, so pass a string literal.
    bool fail(SpsFailure failure, const char* field, uint32_t value = 0, uint32_t limit = 0) {
        error_ = {failure, field, value, limit};
        return false;
    }

    // Called after a read has stored its result, so the target field has been overwritten even
    // when this returns false. No value or limit is recorded, since neither means anything for a
    // failed read.
    bool checkRead(const char* field) {
        if (!reader_.failed()) {
            return true;
        }
        return fail(reader_.overlongCode() ? SpsFailure::OverlongCode : SpsFailure::Truncated,
                    field);
    }

    // The read is checked before the range, so that a leftover value isn't reported as out of
    // range. The limit is inclusive, and a refused value stays in the field: an id of 32 against
    // 31 records both numbers and leaves 32 in the SPS.
    bool ue(const char* field, uint32_t& out, uint32_t limit = kNoLimit) {
        out = reader_.readUe();
        if (!checkRead(field)) {
            return false;
        }
        return out <= limit || fail(SpsFailure::OutOfRange, field, out, limit);
    }

    bool se(const char* field, int32_t& out) {
        out = reader_.readSe();
        return checkRead(field);
    }

    bool bits(const char* field, int n, uint32_t& out) {
        out = reader_.readBits(n);
        return checkRead(field);
    }

    bool flag(const char* field, bool& out) {
        out = reader_.readBit() == 1;
        return checkRead(field);
    }

    bool readProfile() {
        if (!bits("profile_idc", 8, sps_.profileIdc)) {
            return false;
        }
        // The six flags share one field name, so an error here doesn't tell which of them was cut
        // off.
        for (bool& constraint : sps_.constraintSetFlags) {
            if (!flag("constraint_set_flag", constraint)) {
                return false;
            }
        }
        // The reserved bits are passed over without testing their value. With 8 + 6 + 2 bits
        // consumed, level_idc is the third byte.
        reader_.skipBits(2);
        return checkRead("reserved_zero_2bits") && bits("level_idc", 8, sps_.levelIdc) &&
               ue("seq_parameter_set_id", sps_.seqParameterSetId, SpsLimits::kMaxSeqParameterSetId);
    }

    bool readChromaBlock() {
        // Other profiles don't code this block, so its fields keep their defaults. The default
        // chroma_format_idc of 1 then decides the crop units in readCropping().
        if (!hasChromaFormatBlock(sps_.profileIdc)) {
            return true;
        }
        if (!ue("chroma_format_idc", sps_.chromaFormatIdc, SpsLimits::kMaxChromaFormatIdc)) {
            return false;
        }
        // Coded for 4:4:4 only; reading it for another format would shift every later element by
        // one bit.
        if (sps_.chromaFormatIdc == 3 &&
            !flag("separate_colour_plane_flag", sps_.separateColourPlaneFlag)) {
            return false;
        }
        if (!ue("bit_depth_luma_minus8", sps_.bitDepthLumaMinus8, SpsLimits::kMaxBitDepthMinus8) ||
            !ue("bit_depth_chroma_minus8", sps_.bitDepthChromaMinus8,
                SpsLimits::kMaxBitDepthMinus8) ||
            !flag("qpprime_y_zero_transform_bypass_flag", sps_.qpprimeYZeroTransformBypassFlag) ||
            !flag("seq_scaling_matrix_present_flag", sps_.seqScalingMatrixPresentFlag)) {
            return false;
        }
        return !sps_.seqScalingMatrixPresentFlag || readScalingLists();
    }

    bool readScalingLists() {
        // The count also bounds the index: twelve is the size of both list arrays, and for the
        // other formats entries 8 to 11 stay absent and empty.
        const int count = sps_.chromaFormatIdc == 3 ? SequenceParameterSet::kMaxScalingLists
                                                    : kScalingListsWithout444;
        for (int i = 0; i < count; ++i) {
            if (!flag("seq_scaling_list_present_flag", sps_.scalingListPresentFlags[i])) {
                return false;
            }
            if (sps_.scalingListPresentFlags[i] &&
                !readScalingList(
                    i < kSmallScalingLists ? kSmallScalingListSize : kLargeScalingListSize,
                    sps_.scalingListDeltas[i])) {
                return false;
            }
        }
        return true;
    }

    // Stores the deltas as coded, not the scales they lead to; nextScale is followed only to find
    // where the list ends. A first delta of -8 gives (8 - 8 + 256) % 256 = 0, so one value is read
    // and the remaining positions are not coded.
    bool readScalingList(int size, std::vector<int32_t>& deltas) {
        int32_t nextScale = kInitialNextScale;
        for (int position = 0; position < size && nextScale != 0; ++position) {
            int32_t delta = 0;
            if (!se("delta_scale", delta)) {
                return false;
            }
            // Must come before the sum below. With nextScale from 1 to 255 and a delta of at least
            // -128, adding 256 keeps the sum positive, so the remainder stays within 0 to 255.
            if (delta < SpsLimits::kMinDeltaScale || delta > SpsLimits::kMaxDeltaScale) {
                // The error holds unsigned numbers, so a refused -129 is recorded as 4294967167,
                // and the limit given is the upper one for both directions.
                return fail(SpsFailure::OutOfRange, "delta_scale", static_cast<uint32_t>(delta),
                            static_cast<uint32_t>(SpsLimits::kMaxDeltaScale));
            }
            deltas.push_back(delta);
            nextScale = (nextScale + delta + kDeltaScaleModulus) % kDeltaScaleModulus;
        }
        return true;
    }

    bool readFrameNumbering() {
        if (!ue("log2_max_frame_num_minus4", sps_.log2MaxFrameNumMinus4,
                SpsLimits::kMaxLog2MaxFrameNumMinus4) ||
            !ue("pic_order_cnt_type", sps_.picOrderCntType, SpsLimits::kMaxPicOrderCntType)) {
            return false;
        }
        if (sps_.picOrderCntType == 0) {
            return ue("log2_max_pic_order_cnt_lsb_minus4", sps_.log2MaxPicOrderCntLsbMinus4,
                      SpsLimits::kMaxLog2MaxPicOrderCntLsbMinus4);
        }
        if (sps_.picOrderCntType == 1) {
            return readPicOrderCntCycle();
        }
        // Type 2 codes nothing more here; ue() has already refused larger types.
        return true;
    }

    // Used for type 1 only. The cycle length is held to 255 before the loop, so a damaged count
    // can't make the vector grow without bound.
    bool readPicOrderCntCycle() {
        if (!flag("delta_pic_order_always_zero_flag", sps_.deltaPicOrderAlwaysZeroFlag) ||
            !se("offset_for_non_ref_pic", sps_.offsetForNonRefPic) ||
            !se("offset_for_top_to_bottom_field", sps_.offsetForTopToBottomField) ||
            !ue("num_ref_frames_in_pic_order_cnt_cycle", sps_.numRefFramesInPicOrderCntCycle,
                SpsLimits::kMaxRefFramesInPicOrderCntCycle)) {
            return false;
        }
        for (uint32_t i = 0; i < sps_.numRefFramesInPicOrderCntCycle; ++i) {
            // Read into a local so that only complete offsets are stored. After a failure
            // offsetForRefFrame may hold fewer entries than the count announces.
            int32_t offset = 0;
            if (!se("offset_for_ref_frame", offset)) {
                return false;
            }
            sps_.offsetForRefFrame.push_back(offset);
        }
        return true;
    }

    // Applies the size limits in three steps: each side as coded, the height once the interlace
    // flag is known, then the area. The coded numbers are one less than the sides, so 1054 stands
    // for 1055 macroblocks.
    bool readFrameSize() {
        if (!ue("max_num_ref_frames", sps_.maxNumRefFrames, SpsLimits::kMaxNumRefFrames) ||
            !flag("gaps_in_frame_num_value_allowed_flag", sps_.gapsInFrameNumValueAllowedFlag) ||
            !ue("pic_width_in_mbs_minus1", sps_.picWidthInMbsMinus1,
                SpsLimits::kMaxFrameSideInMbs - 1) ||
            !ue("pic_height_in_map_units_minus1", sps_.picHeightInMapUnitsMinus1,
                SpsLimits::kMaxFrameSideInMbs - 1) ||
            !flag("frame_mbs_only_flag", sps_.frameMbsOnlyFlag)) {
            return false;
        }
        const uint64_t widthInMbs = uint64_t{sps_.picWidthInMbsMinus1} + 1;
        const uint64_t heightInMbs =
            (uint64_t{sps_.picHeightInMapUnitsMinus1} + 1) * (sps_.frameMbsOnlyFlag ? 1 : 2);
        // An interlaced map unit covers two macroblock rows, so the first check on the height
        // isn't enough. A coded 526 gives 527 * 2 = 1054 rows and passes; 527 gives 1056 and is
        // refused with 1055 / 2 - 1 = 526 as the limit.
        if (heightInMbs > SpsLimits::kMaxFrameSideInMbs) {
            return fail(SpsFailure::OutOfRange, "pic_height_in_map_units_minus1",
                        sps_.picHeightInMapUnitsMinus1, SpsLimits::kMaxFrameSideInMbs / 2 - 1);
        }
        // The sides alone would admit 1055 x 1055 = 1113025 macroblocks. That is also the largest
        // product possible here, so the cast below loses nothing.
        if (widthInMbs * heightInMbs > SpsLimits::kMaxFrameSizeInMbs) {
            return fail(SpsFailure::OutOfRange, "frame size in macroblocks",
                        static_cast<uint32_t>(widthInMbs * heightInMbs),
                        SpsLimits::kMaxFrameSizeInMbs);
        }
        // The flag exists only in interlaced streams; otherwise it stays false and takes no bit.
        if (!sps_.frameMbsOnlyFlag &&
            !flag("mb_adaptive_frame_field_flag", sps_.mbAdaptiveFrameFieldFlag)) {
            return false;
        }
        return flag("direct_8x8_inference_flag", sps_.direct8x8InferenceFlag);
    }

    bool readCropping() {
        if (!flag("frame_cropping_flag", sps_.frameCroppingFlag)) {
            return false;
        }
        if (!sps_.frameCroppingFlag) {
            return true;
        }
        // The offsets have no limit of their own, because only their sums against the picture size
        // can be judged.
        if (!ue("frame_crop_left_offset", sps_.frameCropLeftOffset) ||
            !ue("frame_crop_right_offset", sps_.frameCropRightOffset) ||
            !ue("frame_crop_top_offset", sps_.frameCropTopOffset) ||
            !ue("frame_crop_bottom_offset", sps_.frameCropBottomOffset)) {
            return false;
        }
        // The same arithmetic as in spsPictureSize(). Keep the two in step, or a cropping accepted
        // here could yield a width or height of zero or less there.
        const int64_t codedWidth = (int64_t{sps_.picWidthInMbsMinus1} + 1) * 16;
        const int64_t codedHeight =
            (int64_t{sps_.picHeightInMapUnitsMinus1} + 1) * (sps_.frameMbsOnlyFlag ? 1 : 2) * 16;
        const int64_t cropWidth =
            (int64_t{sps_.frameCropLeftOffset} + sps_.frameCropRightOffset) * cropUnitX(sps_);
        const int64_t cropHeight =
            (int64_t{sps_.frameCropTopOffset} + sps_.frameCropBottomOffset) * cropUnitY(sps_);
        // Strictly less, so that at least one column and one row remain. For a width of 320 with
        // 2-sample units, offsets adding up to 159 remove 318 and pass, while 160 removes all 320.
        if (cropWidth < codedWidth && cropHeight < codedHeight) {
            return true;
        }
        // When both directions fail, the horizontal one is reported.
        const bool horizontal = cropWidth >= codedWidth;
        // Value and limit are in luma samples, not in coded units: offsets of 80 and 80 on a
        // 320-wide 4:2:0 picture are recorded as 320 over 319.
        fail(SpsFailure::CropOutsidePicture,
             horizontal ? "frame_crop_left_offset + frame_crop_right_offset"
                        : "frame_crop_top_offset + frame_crop_bottom_offset",
             static_cast<uint32_t>(horizontal ? cropWidth : cropHeight),
             static_cast<uint32_t>(horizontal ? codedWidth : codedHeight) - 1);
        // With the flag cleared, spsPictureSize() answers the coded size for an SPS kept after
        // this failure.
        clearCropping();
        return false;
    }

    void clearCropping() {
        sps_.frameCroppingFlag = false;
        sps_.frameCropLeftOffset = 0;
        sps_.frameCropRightOffset = 0;
        sps_.frameCropTopOffset = 0;
        sps_.frameCropBottomOffset = 0;
    }

    bool readVuiPresence() {
        if (!flag("vui_parameters_present_flag", sps_.vuiParametersPresentFlag)) {
            return false;
        }
        return !sps_.vuiParametersPresentFlag || readVui(sps_.vui);
    }

    // Each part opens with its own presence flag, which is read even when the part is absent, so
    // an empty VUI still takes nine bits.
    bool readVui(VuiParameters& vui) {
        return readAspectRatio(vui) && readOverscan(vui) && readVideoSignalType(vui) &&
               readChromaLocation(vui) && readTiming(vui) && readHrdFlags(vui) &&
               readBitstreamRestriction(vui);
    }

    bool readAspectRatio(VuiParameters& vui) {
        if (!flag("aspect_ratio_info_present_flag", vui.aspectRatioInfoPresentFlag)) {
            return false;
        }
        if (!vui.aspectRatioInfoPresentFlag) {
            return true;
        }
        if (!bits("aspect_ratio_idc", 8, vui.aspectRatioIdc)) {
            return false;
        }
        // Only the extended value, 255, is followed by an explicit width and height; for the other
        // values both stay 0.
        return vui.aspectRatioIdc != VuiParameters::kExtendedSar ||
               (bits("sar_width", 16, vui.sarWidth) && bits("sar_height", 16, vui.sarHeight));
    }

    bool readOverscan(VuiParameters& vui) {
        if (!flag("overscan_info_present_flag", vui.overscanInfoPresentFlag)) {
            return false;
        }
        return !vui.overscanInfoPresentFlag ||
               flag("overscan_appropriate_flag", vui.overscanAppropriateFlag);
    }

    bool readVideoSignalType(VuiParameters& vui) {
        if (!flag("video_signal_type_present_flag", vui.videoSignalTypePresentFlag)) {
            return false;
        }
        if (!vui.videoSignalTypePresentFlag) {
            return true;
        }
        if (!bits("video_format", 3, vui.videoFormat) ||
            !flag("video_full_range_flag", vui.videoFullRangeFlag) ||
            !flag("colour_description_present_flag", vui.colourDescriptionPresentFlag)) {
            return false;
        }
        return !vui.colourDescriptionPresentFlag ||
               (bits("colour_primaries", 8, vui.colourPrimaries) &&
                bits("transfer_characteristics", 8, vui.transferCharacteristics) &&
                bits("matrix_coefficients", 8, vui.matrixCoefficients));
    }

    bool readChromaLocation(VuiParameters& vui) {
        if (!flag("chroma_loc_info_present_flag", vui.chromaLocInfoPresentFlag)) {
            return false;
        }
        return !vui.chromaLocInfoPresentFlag ||
               (ue("chroma_sample_loc_type_top_field", vui.chromaSampleLocTypeTopField,
                   SpsLimits::kMaxChromaSampleLocType) &&
                ue("chroma_sample_loc_type_bottom_field", vui.chromaSampleLocTypeBottomField,
                   SpsLimits::kMaxChromaSampleLocType));
    }

    bool readTiming(VuiParameters& vui) {
        if (!flag("timing_info_present_flag", vui.timingInfoPresentFlag)) {
            return false;
        }
        // Both numbers are fixed 32-bit fields, not Exp-Golomb codes, so their full range is
        // accepted.
        return !vui.timingInfoPresentFlag ||
               (bits("num_units_in_tick", 32, vui.numUnitsInTick) &&
                bits("time_scale", 32, vui.timeScale) &&
                flag("fixed_frame_rate_flag", vui.fixedFrameRateFlag));
    }

    // The || chain keeps the syntax order: each presence flag is read just before the block it
    // announces. low_delay_hrd_flag is coded once if either block is present, and
    // pic_struct_present_flag follows in every case.
    bool readHrdFlags(VuiParameters& vui) {
        if (!flag("nal_hrd_parameters_present_flag", vui.nalHrdParametersPresentFlag) ||
            (vui.nalHrdParametersPresentFlag && !readHrd(vui.nalHrd)) ||
            !flag("vcl_hrd_parameters_present_flag", vui.vclHrdParametersPresentFlag) ||
            (vui.vclHrdParametersPresentFlag && !readHrd(vui.vclHrd))) {
            return false;
        }
        if ((vui.nalHrdParametersPresentFlag || vui.vclHrdParametersPresentFlag) &&
            !flag("low_delay_hrd_flag", vui.lowDelayHrdFlag)) {
            return false;
        }
        return flag("pic_struct_present_flag", vui.picStructPresentFlag);
    }

    bool readHrd(HrdParameters& hrd) {
        if (!ue("cpb_cnt_minus1", hrd.cpbCntMinus1, SpsLimits::kMaxCpbCntMinus1) ||
            !bits("bit_rate_scale", 4, hrd.bitRateScale) ||
            !bits("cpb_size_scale", 4, hrd.cpbSizeScale)) {
            return false;
        }
        // The count is coded less one, so 0 still reads one entry, and the limit of 31 allows at
        // most 32.
        for (uint32_t i = 0; i <= hrd.cpbCntMinus1; ++i) {
            // Stored once all three fields are read; a failure midway leaves cpbs shorter than
            // cpbCntMinus1 + 1.
            CpbSpecification cpb;
            if (!ue("bit_rate_value_minus1", cpb.bitRateValueMinus1) ||
                !ue("cpb_size_value_minus1", cpb.cpbSizeValueMinus1) ||
                !flag("cbr_flag", cpb.cbrFlag)) {
                return false;
            }
            hrd.cpbs.push_back(cpb);
        }
        // Five bits can't exceed 31, so these lengths need no range check.
        return bits("initial_cpb_removal_delay_length_minus1", 5,
                    hrd.initialCpbRemovalDelayLengthMinus1) &&
               bits("cpb_removal_delay_length_minus1", 5, hrd.cpbRemovalDelayLengthMinus1) &&
               bits("dpb_output_delay_length_minus1", 5, hrd.dpbOutputDelayLengthMinus1) &&
               bits("time_offset_length", 5, hrd.timeOffsetLength);
    }

    bool readBitstreamRestriction(VuiParameters& vui) {
        if (!flag("bitstream_restriction_flag", vui.bitstreamRestrictionFlag)) {
            return false;
        }
        return !vui.bitstreamRestrictionFlag ||
               (flag("motion_vectors_over_pic_boundaries_flag",
                     vui.motionVectorsOverPicBoundariesFlag) &&
                ue("max_bytes_per_pic_denom", vui.maxBytesPerPicDenom, SpsLimits::kMaxDenom) &&
                ue("max_bits_per_mb_denom", vui.maxBitsPerMbDenom, SpsLimits::kMaxDenom) &&
                ue("log2_max_mv_length_horizontal", vui.log2MaxMvLengthHorizontal,
                   SpsLimits::kMaxLog2MvLength) &&
                ue("log2_max_mv_length_vertical", vui.log2MaxMvLengthVertical,
                   SpsLimits::kMaxLog2MvLength) &&
                ue("max_num_reorder_frames", vui.maxNumReorderFrames,
                   SpsLimits::kMaxFrameBuffering) &&
                ue("max_dec_frame_buffering", vui.maxDecFrameBuffering,
                   SpsLimits::kMaxFrameBuffering));
    }

    // Expects a one bit, then zeros up to the end of that byte. Whole bytes after it are not
    // examined.
    bool readTrailingBits() {
        const uint32_t stopBit = reader_.readBit();
        if (!checkRead("rbsp_stop_one_bit")) {
            return false;
        }
        // The number of bits left in the current byte, as the buffer holds whole bytes: 0 when the
        // stop bit is the last of its byte, 7 when it is the first. It can't exceed what is left,
        // so the read needs no check.
        const int padding = static_cast<int>(reader_.bitsLeft() % 8);
        const uint32_t zeros = reader_.readBits(padding);
        if (stopBit != 1 || zeros != 0) {
            return fail(SpsFailure::BadTrailingBits, "rbsp_trailing_bits");
        }
        return true;
    }

    // References to the caller's objects, which must outlive this one.
    BitReader& reader_;
    SequenceParameterSet& sps_;
    SpsError& error_;
};

}  // namespace

// There is no default case, so that a compiler can warn when a new failure is added without a
// name. The last return serves values outside the enumeration.
const char* spsFailureName(SpsFailure failure) {
    switch (failure) {
        case SpsFailure::None:
            return "None";
        case SpsFailure::Truncated:
            return "Truncated";
        case SpsFailure::OverlongCode:
            return "OverlongCode";
        case SpsFailure::OutOfRange:
            return "OutOfRange";
        case SpsFailure::CropOutsidePicture:
            return "CropOutsidePicture";
        case SpsFailure::BadTrailingBits:
            return "BadTrailingBits";
        case SpsFailure::NotSequenceParameterSet:
            return "NotSequenceParameterSet";
    }
    return "Unknown";
}

std::string SpsError::describe() const {
    std::string text = spsFailureName(failure);
    if (*field != '\0') {
        text += std::string(": ") + field;
    }
    // Only these two failures carry a meaningful value and limit. Others print just name and
    // field, as in "Truncated: sar_width".
    if (failure == SpsFailure::OutOfRange || failure == SpsFailure::CropOutsidePicture) {
        text += " " + std::to_string(value) + " over " + std::to_string(limit);
    }
    return text;
}

// Both outputs are reset first. The vectors are filled by appending, so reusing an SPS without
// this would add new entries after those of the last parse.
bool parseSps(BitReader& reader, SequenceParameterSet& sps, SpsError& error) {
    error = {};
    sps = {};
    return SpsReading(reader, sps, error).run();
}

bool parseSps(BitReader& reader, SequenceParameterSet& sps) {
    SpsError error;
    return parseSps(reader, sps, error);
}

// The size is tested before data[0] is read. The header 0x67 passes, as its top bit is clear and
// 0x67 & 0x1F is 7; the two bits between are ignored, so 0x27 passes too. When the header is
// refused, sps is left untouched, unlike on a failure further on.
bool parseSpsNalUnit(const uint8_t* data, size_t size, SequenceParameterSet& sps, SpsError& error) {
    if (size == 0 || (data[0] & kForbiddenZeroBit) != 0 ||
        (data[0] & kNalUnitTypeMask) != kSpsNalUnitType) {
        error = {SpsFailure::NotSequenceParameterSet, "nal_unit_header",
                 size == 0 ? 0u : uint32_t{data[0]}, 0};
        return false;
    }
    // The reader is given a pointer into this vector, so the vector must live until the parse is
    // done. A NAL unit of one byte gives an empty payload, which the parser reports as truncated.
    const std::vector<uint8_t> rbsp = removeEmulationPrevention(data + 1, size - 1);
    BitReader reader(rbsp.data(), rbsp.size());
    return parseSps(reader, sps, error);
}

}  // namespace quorvel
