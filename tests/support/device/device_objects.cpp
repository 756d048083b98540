/*
 * Turns control requests, acknowledgements, section headers, track descriptions and samples into
 * framed byte objects and back. An encoder opens an object under a four-letter tag, writes the
 * fields in a fixed order and then finishes it, which settles the length. The matching decoder has
 * bodyOf check tag and length, then reads the same fields in the same order, so the two must
 * change together. Decoders report a malformed object as an empty optional, not an exception of
 * their own. No state is kept between calls.
 */
#include "tests/support/device/device_objects.h"

namespace quorvel::testing::device {

namespace {

// Counted from the first byte of the object, not of its body. It is written as a single byte, and
// decodeSample finds the payload by it.
constexpr uint8_t kSampleDataOffset = kSampleHeaderLength;

// A reader over the body of `object` when its type is `tag` and its length field
// matches its size; for a sample the length also counts the payload.
std::optional<WireReader> bodyOf(const Bytes& object, const std::string& tag) {
    // Both must agree: a truncated object, or one with further bytes behind it, is refused before
    // a field is read.
    if (tagOf(object) != tag || lengthOf(object) != object.size()) {
        return std::nullopt;
    }
    // The reader gets pointers into `object`, which must therefore stay alive and unchanged while
    // it is read.
    return WireReader(object.data() + kObjectHeaderLength, object.data() + object.size());
}

// Lets decoders read field after field without checking each one: a body that ends early shows
// here, and the half-filled record is dropped. Bytes left over after the last field are not an
// error.
template <typename Record>
std::optional<Record> ifGood(const WireReader& reader, Record record) {
    if (!reader.good()) {
        return std::nullopt;
    }
    return record;
}

}  // namespace

Bytes encode(const Control& control) {
    Bytes out;
    WireWriter writer(out);
    const size_t start = writer.beginObject("ctrl");
    writer.u16(control.kind);
    writer.u16(control.code);
    writer.u16(control.sequence);
    writer.u16(control.status);
    writer.u16(control.parameters.size());
    for (const auto& [key, value] : control.parameters) {
        writer.string(key);
        writer.string(value);
    }
    writer.finishObject(start);
    return out;
}

Bytes encode(const SampleAck& ack) {
    Bytes out;
    WireWriter writer(out);
    const size_t start = writer.beginObject("sack");
    writer.u32(ack.sampleNumber);
    // Four bytes here, though a section header carries its cookie in two.
    writer.u32(ack.cookie);
    writer.finishObject(start);
    return out;
}

Bytes encode(const Section& section) {
    Bytes out;
    WireWriter writer(out);
    const size_t start = writer.beginObject("ssec");
    // One bit per flag: firstFlag and transcoded without secondFlag give 1 | 4 = 5, which
    // decodeSection takes apart with the same masks.
    writer.u16((section.firstFlag ? 1 : 0) | (section.secondFlag ? 2 : 0) |
               (section.transcoded ? 4 : 0));
    writer.u16(section.cookie);
    writer.string(section.text);
    writer.finishObject(start);
    return out;
}

Bytes encode(const AudioInfo& info) {
    Bytes out;
    WireWriter writer(out);
    const size_t start = writer.beginObject("ainf");
    writer.u16(info.trackId);
    writer.u8(info.channels);
    writer.u8(info.bitsPerSample);
    writer.u32(info.sampleRate);
    writer.finishObject(start);
    return out;
}

Bytes encode(const VideoInfo& info) {
    Bytes out;
    WireWriter writer(out);
    const size_t start = writer.beginObject("vinf");
    writer.u16(info.trackId);
    // Filler that decodeVideoInfo skips; without it the width would be read two bytes too late.
    writer.u16(0);
    writer.u32(info.width);
    writer.u32(info.height);
    writer.finishObject(start);
    return out;
}

Bytes encode(const Track& track) {
    Bytes out;
    WireWriter writer(out);
    const size_t start = writer.beginObject("trak");
    writer.u16(track.trackId);
    writer.u8(track.mediaType);
    writer.u8(track.codecType);
    writer.u32(track.clockRate);
    writer.u64(track.auxiliary64);
    writer.u32(track.auxiliary32);
    writer.u32(0);
    writer.u32(track.bitRate);
    writer.u32(track.profile);
    // The limits decodeTrack sets on blobs are not applied here, so this can build a track that
    // decodeTrack refuses.
    writer.u16(track.blobs.size());
    for (const Bytes& blob : track.blobs) {
        writer.blob(blob);
    }
    writer.finishObject(start);
    return out;
}

Bytes encode(const Sample& sample) {
    Bytes out;
    WireWriter writer(out);
    const size_t start = writer.beginObject("smpl");
    writer.u16(sample.trackId);
    writer.u8(kSampleDataOffset);
    writer.u8((sample.clean ? 1 : 0) | (sample.frameEnd ? 2 : 0) | (sample.catchUp ? 4 : 0) |
              (sample.fourthFlag ? 8 : 0));
    writer.u32(sample.mediaTimestamp);
    // A negative time survives the trip: -1 goes out as 64 one bits and decodeSample casts it back
    // to -1.
    writer.u64(static_cast<uint64_t>(sample.time));
    writer.u64(sample.secondTime);
    writer.u32(0);
    // The payload is appended only afterwards, so its size is passed in; otherwise the length
    // would fall short of the object and bodyOf would refuse it.
    writer.finishObject(start, sample.payload.size());
    writer.bytes(sample.payload);
    return out;
}

std::string tagOf(const Bytes& object) {
    // Must come before the copy, since begin() + 4 would run past the end of a shorter object.
    if (object.size() < kObjectHeaderLength) {
        return "";
    }
    return std::string(object.begin(), object.begin() + 4);
}

// Gives the length the header claims, which may differ from the real size; bodyOf compares the
// two.
uint32_t lengthOf(const Bytes& object) {
    if (object.size() < kObjectHeaderLength) {
        return 0;
    }
    WireReader reader(object.data() + 4, object.data() + kObjectHeaderLength);
    return reader.u32();
}

std::optional<Control> decodeControl(const Bytes& object) {
    auto reader = bodyOf(object, "ctrl");
    if (!reader) {
        return std::nullopt;
    }
    Control control;
    control.kind = reader->u16();
    control.code = reader->u16();
    control.sequence = reader->u16();
    control.status = reader->u16();
    const uint16_t count = reader->u16();
    // The count comes from the sender, so the loop also stops at the first failed read: with a
    // count of 3 and data for one pair, the second pass fails and ifGood rejects the whole
    // request.
    for (uint16_t i = 0; i < count && reader->good(); ++i) {
        // Key and value are read in separate statements because the order in which function
        // arguments are evaluated is not fixed.
        std::string key = reader->string();
        std::string value = reader->string();
        control.parameters.emplace(std::move(key), std::move(value));
    }
    return ifGood(*reader, std::move(control));
}

std::optional<SampleAck> decodeSampleAck(const Bytes& object) {
    auto reader = bodyOf(object, "sack");
    if (!reader) {
        return std::nullopt;
    }
    SampleAck ack;
    ack.sampleNumber = reader->u32();
    // The cookie is optional: an acknowledgement that ends after the sample number is still
    // accepted and keeps the default cookie of SampleAck.
    if (reader->remaining() >= 4) {
        ack.cookie = reader->u32();
    }
    return ifGood(*reader, ack);
}

std::optional<Section> decodeSection(const Bytes& object) {
    auto reader = bodyOf(object, "ssec");
    if (!reader) {
        return std::nullopt;
    }
    Section section;
    const uint16_t flags = reader->u16();
    section.firstFlag = (flags & 1) != 0;
    section.secondFlag = (flags & 2) != 0;
    section.transcoded = (flags & 4) != 0;
    section.cookie = reader->u16();
    section.text = reader->string();
    return ifGood(*reader, std::move(section));
}

std::optional<AudioInfo> decodeAudioInfo(const Bytes& object) {
    auto reader = bodyOf(object, "ainf");
    if (!reader) {
        return std::nullopt;
    }
    AudioInfo info;
    info.trackId = reader->u16();
    info.channels = reader->u8();
    info.bitsPerSample = reader->u8();
    info.sampleRate = reader->u32();
    return ifGood(*reader, info);
}

std::optional<VideoInfo> decodeVideoInfo(const Bytes& object) {
    auto reader = bodyOf(object, "vinf");
    if (!reader) {
        return std::nullopt;
    }
    VideoInfo info;
    info.trackId = reader->u16();
    reader->skip(2);
    info.width = reader->u32();
    info.height = reader->u32();
    return ifGood(*reader, info);
}

std::optional<Track> decodeTrack(const Bytes& object) {
    auto reader = bodyOf(object, "trak");
    if (!reader) {
        return std::nullopt;
    }
    Track track;
    track.trackId = reader->u16();
    track.mediaType = reader->u8();
    track.codecType = reader->u8();
    track.clockRate = reader->u32();
    track.auxiliary64 = reader->u64();
    track.auxiliary32 = reader->u32();
    reader->skip(4);
    track.bitRate = reader->u32();
    track.profile = reader->u32();
    const uint16_t count = reader->u16();
    // Too many blobs, or one that is too long, rejects the whole track rather than cutting it
    // down.
    if (count > kMaxBlobs) {
        return std::nullopt;
    }
    for (uint16_t i = 0; i < count && reader->good(); ++i) {
        Bytes blob = reader->blob();
        if (blob.size() > kMaxBlobLength) {
            return std::nullopt;
        }
        track.blobs.push_back(std::move(blob));
    }
    return ifGood(*reader, std::move(track));
}

std::optional<Sample> decodeSample(const Bytes& object) {
    auto reader = bodyOf(object, "smpl");
    if (!reader) {
        return std::nullopt;
    }
    Sample sample;
    sample.trackId = reader->u16();
    const uint8_t dataOffset = reader->u8();
    const uint8_t flags = reader->u8();
    sample.clean = (flags & 1) != 0;
    sample.frameEnd = (flags & 2) != 0;
    sample.catchUp = (flags & 4) != 0;
    sample.fourthFlag = (flags & 8) != 0;
    sample.mediaTimestamp = reader->u32();
    sample.time = static_cast<int64_t>(reader->u64());
    sample.secondTime = reader->u64();
    reader->skip(4);
    // These checks guard the copy below. An offset beyond the fixed header is allowed, and the
    // bytes between are skipped; one equal to the object's size gives an empty payload.
    if (!reader->good() || dataOffset < kSampleHeaderLength || dataOffset > object.size()) {
        return std::nullopt;
    }
    sample.payload.assign(object.begin() + dataOffset, object.end());
    return sample;
}

}  // namespace quorvel::testing::device
