/*
 * Serialises a parsed sequence parameter set into the bit layout of H.264. The entry point emits
 * the profile, constraint and level bits, then runs one helper per syntax section, all appending
 * to the same BitWriter, so the order of the calls is the format itself. Presence flags and type
 * fields are written first and then decide which fields follow. Values go out as stored, without
 * being checked against each other, so counts and lists in the structure have to agree beforehand.
 */
#include "decode/h264/sps_writer.h"

namespace quorvel {

namespace {

// Six 4x4 lists and two 8x8 lists; the further 8x8 lists for Cb and Cr exist only in 4:4:4,
// chroma_format_idc 3.
constexpr int kScalingListsWithout444 = 8;

void writeFlag(BitWriter& writer, bool flag) {
    writer.writeBits(1, flag ? 1 : 0);
}

void writeChromaBlock(BitWriter& writer, const SequenceParameterSet& sps) {
    writer.writeUe(sps.chromaFormatIdc);
    if (sps.chromaFormatIdc == 3) {
        writeFlag(writer, sps.separateColourPlaneFlag);
    }
    writer.writeUe(sps.bitDepthLumaMinus8);
    writer.writeUe(sps.bitDepthChromaMinus8);
    writeFlag(writer, sps.qpprimeYZeroTransformBypassFlag);
    writeFlag(writer, sps.seqScalingMatrixPresentFlag);
    if (!sps.seqScalingMatrixPresentFlag) {
        return;
    }
    const int count =
        sps.chromaFormatIdc == 3 ? SequenceParameterSet::kMaxScalingLists : kScalingListsWithout444;
    for (int i = 0; i < count; ++i) {
        writeFlag(writer, sps.scalingListPresentFlags[i]);
        if (sps.scalingListPresentFlags[i]) {
            // No count precedes the deltas, so the stored list must hold exactly as many as a
            // reader consumes: 16 or 64, or fewer when a delta brings the next scale to zero and
            // ends the list early.
            for (const int32_t delta : sps.scalingListDeltas[i]) {
                writer.writeSe(delta);
            }
        }
    }
}

void writeFrameNumbering(BitWriter& writer, const SequenceParameterSet& sps) {
    writer.writeUe(sps.log2MaxFrameNumMinus4);
    writer.writeUe(sps.picOrderCntType);
    // Type 2 derives picture order from frame numbers and carries no further fields, so it needs
    // no branch.
    if (sps.picOrderCntType == 0) {
        writer.writeUe(sps.log2MaxPicOrderCntLsbMinus4);
    } else if (sps.picOrderCntType == 1) {
        writeFlag(writer, sps.deltaPicOrderAlwaysZeroFlag);
        writer.writeSe(sps.offsetForNonRefPic);
        writer.writeSe(sps.offsetForTopToBottomField);
        writer.writeUe(sps.numRefFramesInPicOrderCntCycle);
        // The loop follows the container, not the count written just before. If the count said 2
        // and three offsets were stored, a reader would take the third for max_num_ref_frames and
        // misread everything after it.
        for (const int32_t offset : sps.offsetForRefFrame) {
            writer.writeSe(offset);
        }
    }
}

void writeFrameSize(BitWriter& writer, const SequenceParameterSet& sps) {
    writer.writeUe(sps.maxNumRefFrames);
    writeFlag(writer, sps.gapsInFrameNumValueAllowedFlag);
    // Sizes are stored less one and written that way: a width of 1366 takes 86 macroblocks, so 85
    // goes out.
    writer.writeUe(sps.picWidthInMbsMinus1);
    writer.writeUe(sps.picHeightInMapUnitsMinus1);
    writeFlag(writer, sps.frameMbsOnlyFlag);
    if (!sps.frameMbsOnlyFlag) {
        writeFlag(writer, sps.mbAdaptiveFrameFieldFlag);
    }
    writeFlag(writer, sps.direct8x8InferenceFlag);
    writeFlag(writer, sps.frameCroppingFlag);
    // With the flag clear a reader assumes zero offsets, so any nonzero ones in the structure are
    // dropped.
    if (sps.frameCroppingFlag) {
        writer.writeUe(sps.frameCropLeftOffset);
        writer.writeUe(sps.frameCropRightOffset);
        writer.writeUe(sps.frameCropTopOffset);
        writer.writeUe(sps.frameCropBottomOffset);
    }
}

void writeHrd(BitWriter& writer, const HrdParameters& hrd) {
    writer.writeUe(hrd.cpbCntMinus1);
    writer.writeBits(4, hrd.bitRateScale);
    writer.writeBits(4, hrd.cpbSizeScale);
    // As with the reference frame offsets, the number of entries must match the count already
    // written, here cpbCntMinus1 + 1.
    for (const CpbSpecification& cpb : hrd.cpbs) {
        writer.writeUe(cpb.bitRateValueMinus1);
        writer.writeUe(cpb.cpbSizeValueMinus1);
        writeFlag(writer, cpb.cbrFlag);
    }
    // These lengths have five bits each, which limits them to 0 to 31.
    writer.writeBits(5, hrd.initialCpbRemovalDelayLengthMinus1);
    writer.writeBits(5, hrd.cpbRemovalDelayLengthMinus1);
    writer.writeBits(5, hrd.dpbOutputDelayLengthMinus1);
    writer.writeBits(5, hrd.timeOffsetLength);
}

void writeVuiDescription(BitWriter& writer, const VuiParameters& vui) {
    writeFlag(writer, vui.aspectRatioInfoPresentFlag);
    if (vui.aspectRatioInfoPresentFlag) {
        writer.writeBits(8, vui.aspectRatioIdc);
        // Other aspect ratio codes stand for a ratio from a fixed table; just this one spells out
        // width and height.
        if (vui.aspectRatioIdc == VuiParameters::kExtendedSar) {
            writer.writeBits(16, vui.sarWidth);
            writer.writeBits(16, vui.sarHeight);
        }
    }
    writeFlag(writer, vui.overscanInfoPresentFlag);
    if (vui.overscanInfoPresentFlag) {
        writeFlag(writer, vui.overscanAppropriateFlag);
    }
    writeFlag(writer, vui.videoSignalTypePresentFlag);
    if (vui.videoSignalTypePresentFlag) {
        writer.writeBits(3, vui.videoFormat);
        writeFlag(writer, vui.videoFullRangeFlag);
        writeFlag(writer, vui.colourDescriptionPresentFlag);
        if (vui.colourDescriptionPresentFlag) {
            writer.writeBits(8, vui.colourPrimaries);
            writer.writeBits(8, vui.transferCharacteristics);
            writer.writeBits(8, vui.matrixCoefficients);
        }
    }
    writeFlag(writer, vui.chromaLocInfoPresentFlag);
    if (vui.chromaLocInfoPresentFlag) {
        writer.writeUe(vui.chromaSampleLocTypeTopField);
        writer.writeUe(vui.chromaSampleLocTypeBottomField);
    }
}

// Continues the VUI syntax where writeVuiDescription stops, so it has to run directly after it on
// the same writer.
void writeVuiTiming(BitWriter& writer, const VuiParameters& vui) {
    writeFlag(writer, vui.timingInfoPresentFlag);
    if (vui.timingInfoPresentFlag) {
        writer.writeBits(32, vui.numUnitsInTick);
        writer.writeBits(32, vui.timeScale);
        writeFlag(writer, vui.fixedFrameRateFlag);
    }
    writeFlag(writer, vui.nalHrdParametersPresentFlag);
    if (vui.nalHrdParametersPresentFlag) {
        writeHrd(writer, vui.nalHrd);
    }
    writeFlag(writer, vui.vclHrdParametersPresentFlag);
    if (vui.vclHrdParametersPresentFlag) {
        writeHrd(writer, vui.vclHrd);
    }
    // One low delay flag serves both HRD sets, so it appears once after them, and not at all when
    // neither is present.
    if (vui.nalHrdParametersPresentFlag || vui.vclHrdParametersPresentFlag) {
        writeFlag(writer, vui.lowDelayHrdFlag);
    }
    writeFlag(writer, vui.picStructPresentFlag);
    writeFlag(writer, vui.bitstreamRestrictionFlag);
    if (vui.bitstreamRestrictionFlag) {
        writeFlag(writer, vui.motionVectorsOverPicBoundariesFlag);
        writer.writeUe(vui.maxBytesPerPicDenom);
        writer.writeUe(vui.maxBitsPerMbDenom);
        writer.writeUe(vui.log2MaxMvLengthHorizontal);
        writer.writeUe(vui.log2MaxMvLengthVertical);
        writer.writeUe(vui.maxNumReorderFrames);
        writer.writeUe(vui.maxDecFrameBuffering);
    }
}

}  // namespace

bool writeSps(BitWriter& writer, const SequenceParameterSet& sps) {
    writer.writeBits(8, sps.profileIdc);
    for (const bool constraint : sps.constraintSetFlags) {
        writeFlag(writer, constraint);
    }
    // These reserved bits fill up the byte that the constraint flags began, so the level starts on
    // a byte boundary.
    writer.writeZeroBits(2);
    writer.writeBits(8, sps.levelIdc);
    writer.writeUe(sps.seqParameterSetId);
    // Profile 66 has no such block and a reader infers 8-bit 4:2:0, while profile 100 carries it.
    // For profiles without it, the chroma, bit depth and scaling fields are not written.
    if (hasChromaFormatBlock(sps.profileIdc)) {
        writeChromaBlock(writer, sps);
    }
    writeFrameNumbering(writer, sps);
    writeFrameSize(writer, sps);
    writeFlag(writer, sps.vuiParametersPresentFlag);
    if (sps.vuiParametersPresentFlag) {
        writeVuiDescription(writer, sps.vui);
        writeVuiTiming(writer, sps.vui);
    }
    writer.writeBits(1, 1);
    // The buffer is whole bytes, so the bits left modulo 8 are those missing from the current
    // byte. With 128 bits in all and 45 written, stop bit included, 83 are left and 83 % 8 = 3
    // zeros reach bit 48; on a boundary the result is 0.
    writer.writeZeroBits(writer.bitsLeft() % 8);
    // No step above checks for overflow, so it is reported only here, and on false the buffer does
    // not hold a complete SPS.
    return !writer.failed();
}

}  // namespace quorvel
