/*
 * Works out the display order of H.264 pictures from their slice headers. displayPositions parses
 * the parameter set, which fixes the widths of the slice fields; orderCounts then reads each
 * picture's slice in decode order and extends its short order value to a full count. Counts built
 * from these low bits restart at each IDR picture, so they are sorted only within the stretch from
 * one IDR to the next.
 */
#include "tests/support/device/picture_order.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <stdexcept>

#include "decode/h264/bit_reader.h"
#include "decode/h264/emulation_prevention.h"
#include "decode/h264/sequence_parameter_set.h"
#include "decode/h264/sps_parser.h"

namespace quorvel::testing::device {

namespace {

constexpr int kIdrSliceType = 5;
constexpr uint32_t kLsbOrderCount = 0;
constexpr uint32_t kDecodeOrderCount = 2;

struct SliceOrder {
    bool idr = false;
    bool reference = false;
    uint32_t orderLsb = 0;
};

SequenceParameterSet readSps(const Bytes& unit) {
    SequenceParameterSet sps;
    SpsError error;
    if (!parseSpsNalUnit(unit.data(), unit.size(), sps, error)) {
        throw std::runtime_error("unreadable H.264 sequence parameter set: " + error.describe());
    }
    if (sps.picOrderCntType != kLsbOrderCount && sps.picOrderCntType != kDecodeOrderCount) {
        throw std::runtime_error("H.264 picture order count type " +
                                 std::to_string(sps.picOrderCntType) + " is not supported");
    }
    return sps;
}

// The slice header up to pic_order_cnt_lsb.
SliceOrder readSlice(const SequenceParameterSet& sps, const Bytes& unit) {
    if (unit.empty()) {
        throw std::runtime_error("empty H.264 slice");
    }
    SliceOrder slice;
    slice.idr = (unit[0] & 0x1F) == kIdrSliceType;
    // These two bits are nal_ref_idc; 0 marks a picture that no other refers to. A first byte of
    // 0x41 gives 0x40, a reference, and 0x01 gives 0.
    slice.reference = (unit[0] & 0x60) != 0;
    // The bytes inserted against false start codes have to go first, or the bit positions below
    // would shift. The NAL header byte is left out.
    const std::vector<uint8_t> rbsp = removeEmulationPrevention(unit.data() + 1, unit.size() - 1);
    BitReader reader(rbsp.data(), rbsp.size());
    reader.readUe();  // first_mb_in_slice
    reader.readUe();  // slice_type
    reader.readUe();  // pic_parameter_set_id
    if (sps.separateColourPlaneFlag) {
        reader.skipBits(2);
    }
    reader.skipBits(sps.log2MaxFrameNumMinus4 + 4);
    if (!sps.frameMbsOnlyFlag && reader.readBit() != 0) {
        reader.skipBits(1);  // bottom_field_flag
    }
    if (slice.idr) {
        reader.readUe();  // idr_pic_id
    }
    if (sps.picOrderCntType == kLsbOrderCount) {
        slice.orderLsb = reader.readBits(static_cast<int>(sps.log2MaxPicOrderCntLsbMinus4 + 4));
    }
    if (reader.failed()) {
        throw std::runtime_error("truncated H.264 slice header");
    }
    return slice;
}

// Picture order counts from their least significant bits, counted from each IDR
// picture; the most significant part follows the last reference picture's.
std::vector<int64_t> orderCounts(const SequenceParameterSet& sps,
                                 const std::vector<const Bytes*>& firstSlices) {
    const int64_t maxLsb = int64_t{1} << (sps.log2MaxPicOrderCntLsbMinus4 + 4);
    std::vector<int64_t> counts;
    int64_t previousMsb = 0;
    int64_t previousLsb = 0;
    for (const Bytes* unit : firstSlices) {
        const SliceOrder slice = readSlice(sps, *unit);
        // Type 2 sends no order bits: output follows decode order, so the picture's index serves
        // as its count. readSlice has already run, so a truncated header throws for this type too.
        if (sps.picOrderCntType == kDecodeOrderCount) {
            counts.push_back(static_cast<int64_t>(counts.size()));
            continue;
        }
        if (slice.idr) {
            previousMsb = 0;
            previousLsb = 0;
        }
        const auto lsb = static_cast<int64_t>(slice.orderLsb);
        int64_t msb = previousMsb;
        // A large jump is taken as a wrap of the low bits. With maxLsb 16, going from 14 to 2 adds
        // 16 and gives 18; if that picture is a reference, a following 14 is a jump of 12 the
        // other way, so 16 is taken off again and the count is 14.
        if (lsb < previousLsb && previousLsb - lsb >= maxLsb / 2) {
            msb += maxLsb;
        } else if (lsb > previousLsb && lsb - previousLsb > maxLsb / 2) {
            msb -= maxLsb;
        }
        counts.push_back(msb + lsb);
        // A non-reference picture leaves the base alone, so it does not affect how the next value
        // is extended.
        if (slice.reference) {
            previousMsb = msb;
            previousLsb = lsb;
        }
    }
    return counts;
}

}  // namespace

std::vector<size_t> displayPositions(const Bytes& sps,
                                     const std::vector<const Bytes*>& firstSlices) {
    const SequenceParameterSet parsed = readSps(sps);
    // Has to run before the loop below, which reads the first byte of units: readSlice throws for
    // an empty one.
    const std::vector<int64_t> counts = orderCounts(parsed, firstSlices);
    std::vector<size_t> positions(firstSlices.size());
    size_t periodStart = 0;
    while (periodStart < firstSlices.size()) {
        size_t periodEnd = periodStart + 1;
        while (periodEnd < firstSlices.size() &&
               ((*firstSlices[periodEnd])[0] & 0x1F) != kIdrSliceType) {
            ++periodEnd;
        }
        // Decode order within the period, sorted into display order.
        std::vector<size_t> shown(periodEnd - periodStart);
        std::iota(shown.begin(), shown.end(), periodStart);
        // For decode order I P B B with counts 0, 6, 2, 4, shown becomes 0, 2, 3, 1 and the
        // positions 0, 3, 1, 2. Equal counts keep their decode order.
        std::stable_sort(shown.begin(), shown.end(),
                         [&counts](size_t a, size_t b) { return counts[a] < counts[b]; });
        for (size_t rank = 0; rank < shown.size(); ++rank) {
            positions[shown[rank]] = periodStart + rank;
        }
        periodStart = periodEnd;
    }
    return positions;
}

}  // namespace quorvel::testing::device
