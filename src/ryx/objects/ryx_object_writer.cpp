/*
 * Encodes records into objects inside a caller's BigEndianWriter range. A body writer opens a
 * frame with beginObject, which reserves the length field, writes its fields, and closes with
 * finishObject, which fills that field in. Errors along the way mark the writer as failed instead
 * of returning early, and finishObject turns that into a count of 0. Bytes of a refused object may
 * already be in the range, so callers must go by the count.
 */
#include "ryx/objects/ryx_object_writer.h"

#include <limits>

#include "ryx/objects/ryx_object_types.h"

namespace quorvel::ryx {

namespace {

constexpr uint64_t kMaxObjectLength = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kMaxWireCount = std::numeric_limits<uint16_t>::max();

// Keeps the low 16 bits: -2, cast to 32 bits by the caller, becomes FF FE. A larger number would
// wrap, so counts and blob lengths are compared with kMaxWireCount first.
uint16_t low16(uint64_t value) {
    return static_cast<uint16_t>(value);
}

uint8_t sectionFlags(const SectionHeader& section) {
    return static_cast<uint8_t>((section.firstFlag ? 1 : 0) | (section.secondFlag ? 2 : 0) |
                                (section.transcoded ? 4 : 0));
}

// These bits must match the ones readSampleHeader tests. localFlag is left out on purpose of the
// format: it has no bit.
uint8_t sampleFlags(const SampleInfo& info) {
    return static_cast<uint8_t>((info.clean ? 1 : 0) | (info.frameEnd ? 2 : 0) |
                                (info.catchUp ? 4 : 0) | (info.auxFlag ? 8 : 0));
}

}  // namespace

// The length is not known yet, so its 4 bytes are set aside here. extraLength announces bytes that
// belong to the object but are not written through this writer.
ObjectFrame beginObject(BigEndianWriter& writer, uint32_t type, uint64_t extraLength) {
    ObjectFrame frame;
    frame.start = writer.position();
    frame.extraLength = extraLength;
    writer.writeU32(type);
    frame.lengthField = writer.reserve(4);
    return frame;
}

size_t finishObject(BigEndianWriter& writer, ObjectFrame& frame) {
    if (!writer.good()) {
        return 0;
    }
    const size_t written = writer.position() - frame.start;
    // Comparing with the remaining room avoids a sum that could wrap, and the first test keeps the
    // subtraction from going below zero. With 36 bytes written, extraLength may be at most
    // 4294967259.
    if (written > kMaxObjectLength || frame.extraLength > kMaxObjectLength - written) {
        writer.fail();
        return 0;
    }
    frame.lengthField.writeU32(static_cast<uint32_t>(written + frame.extraLength));
    // The result leaves extraLength out: a sample with 1000 payload bytes stores 1036 but returns
    // 36.
    return written;
}

size_t writeControlMessage(BigEndianWriter& writer, const ControlMessage& message) {
    ObjectFrame frame = beginObject(writer, objecttype::kControlMessage);
    if (message.parameters.size() > kMaxWireCount) {
        // Writing goes on after this, but finishObject sees the failed writer and returns 0, so
        // the truncated count below is never reported as a finished object.
        writer.fail();
    }
    writer.writeU16(low16(message.kind));
    writer.writeU16(low16(message.code));
    writer.writeU16(low16(message.sequence));
    writer.writeU16(low16(message.status));
    writer.writeU16(low16(message.parameters.size()));
    for (const auto& [key, value] : message.parameters) {
        writer.writeString(key);
        writer.writeString(value);
    }
    return finishObject(writer, frame);
}

size_t writeSampleAck(BigEndianWriter& writer, const SampleAck& ack) {
    ObjectFrame frame = beginObject(writer, objecttype::kSampleAck);
    writer.writeU32(ack.sampleNumber);
    writer.writeU32(ack.cookie);
    return finishObject(writer, frame);
}

size_t writeSectionHeader(BigEndianWriter& writer, const SectionHeader& section) {
    ObjectFrame frame = beginObject(writer, objecttype::kSectionHeader);
    writer.writeU16(sectionFlags(section));
    writer.writeU16(low16(static_cast<uint32_t>(section.cookie)));
    writer.writeString(section.text);
    return finishObject(writer, frame);
}

size_t writeAudioInfoHeader(BigEndianWriter& writer, int32_t trackId,
                            const tkx::AudioInfoHeader& info) {
    ObjectFrame frame = beginObject(writer, objecttype::kAudioInfo);
    writer.writeU16(low16(static_cast<uint32_t>(trackId)));
    writer.writeU8(static_cast<uint8_t>(info.channels));
    writer.writeU8(static_cast<uint8_t>(info.bitsPerSample));
    writer.writeU32(info.sampleRate);
    return finishObject(writer, frame);
}

size_t writeAudioInfoHeader(BigEndianWriter& writer, const TrackAudioInfo& info) {
    return writeAudioInfoHeader(writer, info.first, info.second);
}

size_t writeVideoInfoHeader(BigEndianWriter& writer, int32_t trackId,
                            const tkx::VideoInfoHeader& info) {
    ObjectFrame frame = beginObject(writer, objecttype::kVideoInfo);
    writer.writeU16(low16(static_cast<uint32_t>(trackId)));
    // Fills the 2 bytes that readVideoInfoHeader skips; without them the width would be read from
    // the wrong place.
    writer.writeU16(0);
    writer.writeU32(info.width);
    writer.writeU32(info.height);
    return finishObject(writer, frame);
}

size_t writeVideoInfoHeader(BigEndianWriter& writer, const TrackVideoInfo& info) {
    return writeVideoInfoHeader(writer, info.first, info.second);
}

size_t writeTrackHeader(BigEndianWriter& writer, int32_t trackId, const tkx::TrackHeader& track) {
    ObjectFrame frame = beginObject(writer, objecttype::kTrackHeader);
    if (track.configuration.size() > kMaxWireCount) {
        writer.fail();
    }
    writer.writeU16(low16(static_cast<uint32_t>(trackId)));
    writer.writeU8(static_cast<uint8_t>(track.mediaType));
    writer.writeU8(static_cast<uint8_t>(track.codecType));
    writer.writeU32(track.clockRate);
    writer.writeU64(track.auxiliary64);
    writer.writeU32(track.auxiliary32);
    // Fills the 4 bytes that readTrackHeader skips.
    writer.writeU32(0);
    writer.writeU32(track.bitRate);
    writer.writeU32(track.profile);
    writer.writeU16(low16(track.configuration.size()));
    for (const std::vector<uint8_t>& blob : track.configuration) {
        // This bound is the width of the length field, 65535. The reader's own limits are tighter,
        // at 16 blobs of 512 bytes, and are not applied here.
        if (blob.size() > kMaxWireCount) {
            writer.fail();
        }
        writer.writeU16(low16(blob.size()));
        writer.writeBytes(blob, blob.size());
    }
    return finishObject(writer, frame);
}

size_t writeTrackHeader(BigEndianWriter& writer, const TrackDescription& track) {
    return writeTrackHeader(writer, track.first, track.second);
}

// Writes just the 36-byte header. The caller must send exactly payloadLength bytes behind it,
// because the length field already counts them.
size_t writeSampleHeader(BigEndianWriter& writer, const SampleInfo& info, uint32_t reserved,
                         uint64_t payloadLength) {
    ObjectFrame frame = beginObject(writer, objecttype::kSample, payloadLength);
    writer.writeU16(low16(info.trackId));
    // The payload follows the fixed header directly, so the data offset equals the header size.
    writer.writeU8(static_cast<uint8_t>(kSampleHeaderBytes));
    writer.writeU8(sampleFlags(info));
    writer.writeU32(info.sampleNumber);
    writer.writeU64(info.time.toTimestamp());
    writer.writeU64(info.secondTime);
    writer.writeU32(reserved);
    return finishObject(writer, frame);
}

// Needs no frame, because the caller supplies the total length, these 8 bytes included. The length
// is written as given, cast to 32 bits.
size_t writeObjectHeader(BigEndianWriter& writer, const ObjectHeader& header) {
    writer.writeU32(header.type);
    writer.writeU32(static_cast<uint32_t>(header.length));
    return writer.good() ? kObjectHeaderBytes : 0;
}

}  // namespace quorvel::ryx
