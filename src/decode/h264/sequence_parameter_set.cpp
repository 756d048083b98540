/*
 * Works out the displayed picture size and the profile-dependent layout; the parser uses the same
 * crop units for its own check.
 */
#include "decode/h264/sequence_parameter_set.h"

#include <algorithm>

namespace quorvel {

namespace {

constexpr std::array<uint32_t, 9> kChromaFormatProfiles = {100, 110, 122, 244, 44,
                                                           83,  86,  118, 128};
constexpr int64_t kMacroblockSide = 16;

}  // namespace

bool hasChromaFormatBlock(uint32_t profileIdc) {
    return std::find(kChromaFormatProfiles.begin(), kChromaFormatProfiles.end(), profileIdc) !=
           kChromaFormatProfiles.end();
}

int32_t cropUnitX(const SequenceParameterSet& sps) {
    return sps.chromaFormatIdc == 1 || sps.chromaFormatIdc == 2 ? 2 : 1;
}

int32_t cropUnitY(const SequenceParameterSet& sps) {
    // Interlaced pictures double the vertical unit: 4:2:0 gives 2 * 2 = 4, so a bottom offset of 2
    // removes 8 rows.
    return (sps.chromaFormatIdc == 1 ? 2 : 1) * (sps.frameMbsOnlyFlag ? 1 : 2);
}

PictureSize spsPictureSize(const SequenceParameterSet& sps) {
    // Computed in 64 bits, since two 32-bit offsets times a unit can exceed 32 bits; only the
    // result is narrowed.
    int64_t width = (int64_t{sps.picWidthInMbsMinus1} + 1) * kMacroblockSide;
    int64_t height = (int64_t{sps.picHeightInMapUnitsMinus1} + 1) * (sps.frameMbsOnlyFlag ? 1 : 2) *
                     kMacroblockSide;
    if (sps.frameCroppingFlag) {
        width -= (int64_t{sps.frameCropLeftOffset} + sps.frameCropRightOffset) * cropUnitX(sps);
        height -= (int64_t{sps.frameCropTopOffset} + sps.frameCropBottomOffset) * cropUnitY(sps);
    }
    return {static_cast<int32_t>(width), static_cast<int32_t>(height)};
}

}  // namespace quorvel
