#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace quorvel {

// One coded picture buffer's rates of an HRD.
struct CpbSpecification {
    uint32_t bitRateValueMinus1 = 0;
    uint32_t cpbSizeValueMinus1 = 0;
    bool cbrFlag = false;

    bool operator==(const CpbSpecification&) const = default;
};

// Hypothetical reference decoder parameters, NAL or VCL, in syntax order.
struct HrdParameters {
    uint32_t cpbCntMinus1 = 0;
    uint32_t bitRateScale = 0;
    uint32_t cpbSizeScale = 0;
    std::vector<CpbSpecification> cpbs;  // cpbCntMinus1 + 1 entries once read
    uint32_t initialCpbRemovalDelayLengthMinus1 = 0;
    uint32_t cpbRemovalDelayLengthMinus1 = 0;
    uint32_t dpbOutputDelayLengthMinus1 = 0;
    uint32_t timeOffsetLength = 0;

    bool operator==(const HrdParameters&) const = default;
};

// Video usability information, in syntax order; a group's fields keep their
// defaults when its presence flag is clear.
struct VuiParameters {
    static constexpr uint32_t kExtendedSar = 255;

    bool aspectRatioInfoPresentFlag = false;
    uint32_t aspectRatioIdc = 0;
    uint32_t sarWidth = 0;
    uint32_t sarHeight = 0;
    bool overscanInfoPresentFlag = false;
    bool overscanAppropriateFlag = false;
    bool videoSignalTypePresentFlag = false;
    uint32_t videoFormat = 0;
    bool videoFullRangeFlag = false;
    bool colourDescriptionPresentFlag = false;
    uint32_t colourPrimaries = 0;
    uint32_t transferCharacteristics = 0;
    uint32_t matrixCoefficients = 0;
    bool chromaLocInfoPresentFlag = false;
    uint32_t chromaSampleLocTypeTopField = 0;
    uint32_t chromaSampleLocTypeBottomField = 0;
    bool timingInfoPresentFlag = false;
    uint32_t numUnitsInTick = 0;
    uint32_t timeScale = 0;
    bool fixedFrameRateFlag = false;
    bool nalHrdParametersPresentFlag = false;
    HrdParameters nalHrd;
    bool vclHrdParametersPresentFlag = false;
    HrdParameters vclHrd;
    bool lowDelayHrdFlag = false;
    bool picStructPresentFlag = false;
    bool bitstreamRestrictionFlag = false;
    bool motionVectorsOverPicBoundariesFlag = false;
    uint32_t maxBytesPerPicDenom = 0;
    uint32_t maxBitsPerMbDenom = 0;
    uint32_t log2MaxMvLengthHorizontal = 0;
    uint32_t log2MaxMvLengthVertical = 0;
    uint32_t maxNumReorderFrames = 0;
    uint32_t maxDecFrameBuffering = 0;

    bool operator==(const VuiParameters&) const = default;
};

// An H.264 sequence parameter set, in syntax order. Fields of a part the syntax
// leaves out keep their defaults (chroma_format_idc is 1 when absent).
struct SequenceParameterSet {
    static constexpr int kMaxScalingLists = 12;

    uint32_t profileIdc = 0;
    std::array<bool, 6> constraintSetFlags{};
    uint32_t levelIdc = 0;
    uint32_t seqParameterSetId = 0;
    uint32_t chromaFormatIdc = 1;
    bool separateColourPlaneFlag = false;
    uint32_t bitDepthLumaMinus8 = 0;
    uint32_t bitDepthChromaMinus8 = 0;
    bool qpprimeYZeroTransformBypassFlag = false;
    bool seqScalingMatrixPresentFlag = false;
    std::array<bool, kMaxScalingLists> scalingListPresentFlags{};
    // The delta_scale values read for each present list, up to the one that ends it.
    std::array<std::vector<int32_t>, kMaxScalingLists> scalingListDeltas;
    uint32_t log2MaxFrameNumMinus4 = 0;
    uint32_t picOrderCntType = 0;
    uint32_t log2MaxPicOrderCntLsbMinus4 = 0;
    bool deltaPicOrderAlwaysZeroFlag = false;
    int32_t offsetForNonRefPic = 0;
    int32_t offsetForTopToBottomField = 0;
    uint32_t numRefFramesInPicOrderCntCycle = 0;
    std::vector<int32_t> offsetForRefFrame;
    uint32_t maxNumRefFrames = 0;
    bool gapsInFrameNumValueAllowedFlag = false;
    uint32_t picWidthInMbsMinus1 = 0;
    uint32_t picHeightInMapUnitsMinus1 = 0;
    bool frameMbsOnlyFlag = false;
    bool mbAdaptiveFrameFieldFlag = false;
    bool direct8x8InferenceFlag = false;
    bool frameCroppingFlag = false;
    uint32_t frameCropLeftOffset = 0;
    uint32_t frameCropRightOffset = 0;
    uint32_t frameCropTopOffset = 0;
    uint32_t frameCropBottomOffset = 0;
    bool vuiParametersPresentFlag = false;
    VuiParameters vui;

    bool operator==(const SequenceParameterSet&) const = default;
};

// True for the profiles whose SPS carries the chroma format, bit depths and
// scaling matrices.
bool hasChromaFormatBlock(uint32_t profileIdc);

// Horizontal and vertical factors that turn crop offsets into luma samples.
int32_t cropUnitX(const SequenceParameterSet& sps);
int32_t cropUnitY(const SequenceParameterSet& sps);

struct PictureSize {
    int32_t width = 0;
    int32_t height = 0;

    bool operator==(const PictureSize&) const = default;
};

// The displayed picture size: the coded macroblocks less the cropping. Wraps
// rather than overflowing for values a parse would have refused.
PictureSize spsPictureSize(const SequenceParameterSet& sps);

}  // namespace quorvel
