#pragma once

#include "ryx/objects/big_endian_reader.h"
#include "ryx/objects/ryx_records.h"

namespace quorvel::ryx {

// Each reads one object's body from a reader positioned right after its 8-byte
// header (readObjectHeader reads that header itself) and returns true when the
// record was filled. The reader's range ends where the available bytes end.
bool readObjectHeader(BigEndianReader& reader, ObjectHeader& header);
bool readControlMessage(BigEndianReader& reader, ControlMessage& message);
// The cookie is optional on input: a body of only the sample number reads cookie 0.
bool readSampleAck(BigEndianReader& reader, SampleAck& ack);
bool readSectionHeader(BigEndianReader& reader, SectionHeader& section);
bool readAudioInfoHeader(BigEndianReader& reader, TrackAudioInfo& info);
bool readVideoInfoHeader(BigEndianReader& reader, TrackVideoInfo& info);
// Refuses more than kMaxConfigurationBlobs blobs or a blob over
// kMaxConfigurationBlobBytes before sizing anything by them.
bool readTrackHeader(BigEndianReader& reader, TrackDescription& track);
// Refuses a data offset below the 36-byte header. The payload, from the data
// offset to the object's end, is the caller's.
bool readSampleHeader(BigEndianReader& reader, SampleHeader& header);

}  // namespace quorvel::ryx
