/*
 * Copies a sample's description field by field between its wire header and the SampleInfo the
 * engine uses, pairing mediaTimestamp with sampleNumber and fourthFlag with auxFlag.
 */
#include "ryx/objects/sample_header_conversion.h"

#include "ryx/objects/ryx_object_types.h"

namespace quorvel::ryx {

// Fields not assigned here keep the defaults of SampleInfo.
SampleInfo toSampleInfo(const SampleHeader& header) {
    SampleInfo info;
    info.trackId = static_cast<uint32_t>(header.trackId);
    info.time = header.time;
    info.secondTime = header.secondTime;
    info.sampleNumber = header.mediaTimestamp;
    info.clean = header.clean;
    info.auxFlag = header.fourthFlag;
    info.frameEnd = header.frameEnd;
    info.catchUp = header.catchUp;
    return info;
}

SampleHeader toSampleHeader(const SampleInfo& info) {
    SampleHeader header;
    // Reverses the cast in toSampleInfo, so a track id survives the round trip.
    header.trackId = static_cast<int32_t>(info.trackId);
    header.time = info.time;
    header.secondTime = info.secondTime;
    header.mediaTimestamp = info.sampleNumber;
    header.clean = info.clean;
    header.fourthFlag = info.auxFlag;
    header.frameEnd = info.frameEnd;
    header.catchUp = info.catchUp;
    header.reserved = 0;
    header.dataOffset = kSampleHeaderBytes;
    return header;
}

}  // namespace quorvel::ryx
