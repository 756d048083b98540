#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/buffers/media_sample.h"
#include "ryx/objects/big_endian_writer.h"
#include "ryx/objects/ryx_records.h"

namespace quorvel::ryx {

// An object being written: where it started and the length field still to fill.
struct ObjectFrame {
    size_t start = 0;
    BigEndianWriter lengthField;
    // Bytes the length field counts beyond what is written here (a sample's payload).
    uint64_t extraLength = 0;
};

// Writes the type and reserves the length field.
ObjectFrame beginObject(BigEndianWriter& writer, uint32_t type, uint64_t extraLength = 0);
// Fills the length field and returns the bytes written since beginObject, or 0
// when the writer failed or the object's whole length does not fit its 32-bit
// field (which fails the writer); the length field is then left as it was.
size_t finishObject(BigEndianWriter& writer, ObjectFrame& frame);

// Each writes one whole object and returns the bytes it wrote, header included, or
// 0 when it did not fit: a 0 must never go out as an object.
size_t writeControlMessage(BigEndianWriter& writer, const ControlMessage& message);
size_t writeSampleAck(BigEndianWriter& writer, const SampleAck& ack);
size_t writeSectionHeader(BigEndianWriter& writer, const SectionHeader& section);
size_t writeAudioInfoHeader(BigEndianWriter& writer, int32_t trackId,
                            const tkx::AudioInfoHeader& info);
size_t writeAudioInfoHeader(BigEndianWriter& writer, const TrackAudioInfo& info);
size_t writeVideoInfoHeader(BigEndianWriter& writer, int32_t trackId,
                            const tkx::VideoInfoHeader& info);
size_t writeVideoInfoHeader(BigEndianWriter& writer, const TrackVideoInfo& info);
// The blob count and lengths are 16-bit on the wire: more blobs or a longer blob
// than that fails the writer. The receive-side limits are not enforced here.
size_t writeTrackHeader(BigEndianWriter& writer, int32_t trackId, const tkx::TrackHeader& track);
size_t writeTrackHeader(BigEndianWriter& writer, const TrackDescription& track);
// The 36-byte header of a sample whose payload of `payloadLength` bytes follows it
// directly; the length field counts the payload, the result does not.
size_t writeSampleHeader(BigEndianWriter& writer, const SampleInfo& info, uint32_t reserved,
                         uint64_t payloadLength);
// Type and the low 32 bits of the length: a "noop" is {objecttype::kNoop, 8}.
size_t writeObjectHeader(BigEndianWriter& writer, const ObjectHeader& header);

}  // namespace quorvel::ryx
