/*
 * Decodes object bodies by pulling fields in wire order from a shared BigEndianReader and leaving
 * most bounds checks to it. The methods read on and ask good() at the end, so a record may be
 * partly overwritten when the result is false. Explicit checks come earlier where a value steers a
 * loop, an allocation or an offset.
 */
#include "ryx/objects/ryx_object_reader.h"

#include "ryx/objects/ryx_object_types.h"

namespace quorvel::ryx {

namespace {

// The 16 bits are widened without a sign: FF FF becomes 65535, not -1.
int32_t readTrackId(BigEndianReader& reader) {
    return reader.readU16();
}

}  // namespace

bool readObjectHeader(BigEndianReader& reader, ObjectHeader& header) {
    header.type = reader.readU32();
    header.length = reader.readU32();
    return reader.good();
}

bool readControlMessage(BigEndianReader& reader, ControlMessage& message) {
    message.parameters.clear();
    message.kind = reader.readU16();
    message.code = reader.readU16();
    message.sequence = reader.readU16();
    message.status = reader.readU16();
    const uint16_t count = reader.readU16();
    // Stopping at the first failed read keeps a large count over a short body from running through
    // thousands of empty rounds.
    for (uint16_t i = 0; i < count && reader.good(); ++i) {
        std::string key = reader.readString();
        std::string value = reader.readString();
        if (reader.good()) {
            // try_emplace leaves an existing entry alone, so the first value of a repeated key
            // wins.
            message.parameters.try_emplace(std::move(key), std::move(value));
        }
    }
    return reader.good();
}

bool readSampleAck(BigEndianReader& reader, SampleAck& ack) {
    ack.sampleNumber = reader.readU32();
    // One to three leftover bytes count as no cookie and stay unread; reading them would fail the
    // reader.
    ack.cookie = reader.remaining() >= 4 ? reader.readU32() : 0;
    return reader.good();
}

bool readSectionHeader(BigEndianReader& reader, SectionHeader& section) {
    // The cast drops the high byte: 01 07 yields 7, all three flags.
    const uint8_t flags = static_cast<uint8_t>(reader.readU16());
    section.firstFlag = (flags & 1) != 0;
    section.secondFlag = (flags & 2) != 0;
    section.transcoded = (flags & 4) != 0;
    section.cookie = reader.readU16();
    section.text = reader.readString();
    return reader.good();
}

bool readAudioInfoHeader(BigEndianReader& reader, TrackAudioInfo& info) {
    info.first = readTrackId(reader);
    info.second.channels = reader.readU8();
    info.second.bitsPerSample = reader.readU8();
    info.second.sampleRate = reader.readU32();
    return reader.good();
}

bool readVideoInfoHeader(BigEndianReader& reader, TrackVideoInfo& info) {
    info.first = readTrackId(reader);
    reader.skip(2);
    info.second.width = reader.readU32();
    info.second.height = reader.readU32();
    return reader.good();
}

bool readTrackHeader(BigEndianReader& reader, TrackDescription& track) {
    tkx::TrackHeader& header = track.second;
    track.first = readTrackId(reader);
    header.mediaType = reader.readU8();
    header.codecType = reader.readU8();
    header.clockRate = reader.readU32();
    header.auxiliary64 = reader.readU64();
    header.auxiliary32 = reader.readU32();
    reader.skip(4);
    header.bitRate = reader.readU32();
    header.profile = reader.readU32();
    const uint16_t count = reader.readU16();
    // Must come before the resize, or a received count of 65535 would size the list.
    if (count > kMaxConfigurationBlobs) {
        return false;
    }
    header.configuration.resize(count);
    for (std::vector<uint8_t>& blob : header.configuration) {
        const uint16_t length = reader.readU16();
        if (length > kMaxConfigurationBlobBytes) {
            return false;
        }
        blob.resize(length);
        reader.readBytes(blob);
    }
    return reader.good();
}

bool readSampleHeader(BigEndianReader& reader, SampleHeader& header) {
    header.trackId = readTrackId(reader);
    header.dataOffset = reader.readU8();
    // Checked first so that the offset is judged just when it was really read.
    if (!reader.good()) {
        return false;
    }
    if (header.dataOffset < kSampleHeaderBytes) {
        return false;
    }
    const uint8_t flags = reader.readU8();
    header.mediaTimestamp = reader.readU32();
    header.time = Time(reader.readU64());
    header.secondTime = reader.readU64();
    // Reading this field also proves that the fixed header is complete.
    header.reserved = reader.readU32();
    header.clean = (flags & 1) != 0;
    header.frameEnd = (flags & 2) != 0;
    header.catchUp = (flags & 4) != 0;
    header.fourthFlag = (flags & 8) != 0;
    return reader.good();
}

}  // namespace quorvel::ryx
