/*
 * Pins the byte layout of the streaming-protocol objects and the limits at which writers and
 * readers refuse. Writer tests compare output with hex spelled out by hand, reader tests feed hex
 * or hand-built bodies, and round-trip tests send records through both. The kinds complement each
 * other: a round trip alone would still pass if writer and reader swapped the same two fields. The
 * helpers size the buffers and place a reader behind the 8-byte object header, which the body
 * readers expect to be consumed already.
 */
#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/base/hex.h"
#include "ryx/objects/ryx_object_reader.h"
#include "ryx/objects/ryx_object_types.h"
#include "ryx/objects/ryx_object_writer.h"
#include "ryx/objects/sample_header_conversion.h"
#include "tests/support/hex_bytes.h"

namespace quorvel::ryx {
namespace {

using testing::bytesFromHex;

// Both sides of a comparison pass through here, so the spacing of the hex literals does not matter
// and a mismatch prints as hex text.
std::string hexOf(const std::vector<uint8_t>& bytes) {
    return toHex(bytes.data(), bytes.data() + bytes.size());
}

// The bytes one object writer produces, in a range of `capacity` bytes.
std::vector<uint8_t> written(const std::function<size_t(BigEndianWriter&)>& write,
                             size_t capacity = 4096) {
    // The range starts at full capacity and is cut to the returned count. A writer that refuses
    // returns 0, which leaves an empty vector.
    std::vector<uint8_t> bytes(capacity);
    BigEndianWriter writer(bytes.data(), bytes.data() + bytes.size());
    const size_t length = write(writer);
    bytes.resize(length);
    return bytes;
}

// A reader over the body of `object`, after its 8-byte header.
BigEndianReader bodyReader(const std::vector<uint8_t>& object) {
    // The reader is built on pointers into the vector, so the vector must outlive it and keep its
    // size meanwhile. The object needs at least 8 bytes. Its length field is not consulted: the
    // range ends where the vector ends.
    return BigEndianReader(object.data() + kObjectHeaderBytes, object.data() + object.size());
}

// The expected bytes are written out in full, length field included, so a changed field order,
// width or length rule fails here even if the reader changed in step.
TEST(RyxObjectWriterTest, WritesTheKnownWireForms) {
    struct Case {
        const char* name;
        std::function<size_t(BigEndianWriter&)> write;
        const char* expected;
    };
    ControlMessage request;
    // The code travels in the second 16-bit field, after the kind. With no parameters the object
    // is 8 header bytes plus five 16-bit fields, 18 bytes or 0x12.
    request.code = 5;
    ControlMessage unordered;
    // The parameters sit in a std::map, so "a" is written before "b" whatever the order here. Each
    // pair costs 2 + 1 + 2 + 1 = 6 bytes, which takes the length from 18 to 30, 0x1E.
    unordered.parameters = {{"b", "2"}, {"a", "1"}};
    // The first and third flags give 1 | 4 = 5, and the cookie -2 travels as its low 16 bits, FF
    // FE. Two bytes of text after a 2-byte length bring the object to 16 bytes.
    SectionHeader section{true, false, true, -2, "hi"};
    tkx::TrackHeader track;
    track.mediaType = 1;
    track.codecType = 3;
    track.clockRate = 90000;
    // Eight different bytes make a wrong byte order or a split into swapped halves visible in the
    // output.
    track.auxiliary64 = 0x0102030405060708ULL;
    track.auxiliary32 = 9;
    track.bitRate = 2000000;
    track.profile = 100;
    const std::vector<Case> cases = {
        {"sack 5/7",
         [](BigEndianWriter& w) {
             return writeSampleAck(w, {5, 7});
         },
         "73 61 63 6B 00 00 00 10 00 00 00 05 00 00 00 07"},
        {"ctrl request 5", [&](BigEndianWriter& w) { return writeControlMessage(w, request); },
         "63 74 72 6C 00 00 00 12 00 00 00 05 00 00 00 00 00 00"},
        {"ctrl keys in map order",
         [&](BigEndianWriter& w) { return writeControlMessage(w, unordered); },
         "63 74 72 6C 00 00 00 1E 00 00 00 00 00 00 00 00 00 02"
         " 00 01 61 00 01 31 00 01 62 00 01 32"},
        {"ainf 1 8000 Hz mono 16 bit",
         [](BigEndianWriter& w) {
             // The record lists the rate first, but the wire carries track, channels, bits and
             // then the rate: 00 01, 01, 10, 00 00 1F 40.
             return writeAudioInfoHeader(w, 1, {8000, 1, 16});
         },
         "61 69 6E 66 00 00 00 10 00 01 01 10 00 00 1F 40"},
        {"vinf 2 1920x1080",
         [](BigEndianWriter& w) {
             // Two zero bytes stand between the track number and the width, so the body is 12
             // bytes and the object 20, 0x14.
             return writeVideoInfoHeader(w, {2, {1920, 1080}});
         },
         "76 69 6E 66 00 00 00 14 00 02 00 00 00 00 07 80 00 00 04 38"},
        {"ssec", [&](BigEndianWriter& w) { return writeSectionHeader(w, section); },
         "73 73 65 63 00 00 00 10 00 05 FF FE 00 02 68 69"},
        {"trak without blobs", [&](BigEndianWriter& w) { return writeTrackHeader(w, 3, track); },
         "74 72 61 6B 00 00 00 2A 00 03 01 03 00 01 5F 90 01 02 03 04 05 06 07 08"
         " 00 00 00 09 00 00 00 00 00 1E 84 80 00 00 00 64 00 00"},
        {"noop",
         [](BigEndianWriter& w) {
             // A bare header takes its length from the caller; 8 means that no body follows.
             return writeObjectHeader(w, {objecttype::kNoop, 8});
         },
         "6E 6F 6F 70 00 00 00 08"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hexOf(written(c.write)), hexOf(bytesFromHex(c.expected))) << c.name;
    }
}

// The length field covers the payload although the writer emits just the header: 36 + 1000 = 1036,
// 0x040C, while 36 bytes come back. The four travelling flags add up to 0F, and the data offset is
// 36, 0x24.
TEST(RyxObjectWriterTest, SampleLengthCountsThePayloadTheHeaderDoesNotHold) {
    SampleInfo info;
    info.trackId = 2;
    info.time = Time(0x0011223344556677ULL);
    info.secondTime = 0x8877665544332211ULL;
    info.sampleNumber = 0xDEADBEEF;
    info.clean = true;
    info.frameEnd = true;
    info.catchUp = true;
    info.auxFlag = true;
    // This flag and the session below are set so that a writer that let either of them onto the
    // wire would change the expected bytes.
    info.localFlag = true;
    info.sessionId = 99;
    const std::vector<uint8_t> header =
        written([&](BigEndianWriter& w) { return writeSampleHeader(w, info, 0, 1000); });
    EXPECT_EQ(hexOf(header), hexOf(bytesFromHex("73 6D 70 6C 00 00 04 0C 00 02 24 0F DE AD BE EF"
                                                " 00 11 22 33 44 55 66 77 88 77 66 55 44 33 22 11"
                                                " 00 00 00 00")));
}

// Each case breaks one limit, and both signs of refusal are checked: a count of 0 and a writer
// that is no longer good.
TEST(RyxObjectWriterTest, AnObjectThatDoesNotFitIsRefusedNeverShort) {
    struct Case {
        const char* name;
        std::function<size_t(BigEndianWriter&)> write;
        size_t capacity;
    };
    ControlMessage big;
    // The object would need 18 + 2 + 5 + 2 + 1500 = 1527 bytes, more than the 1024 its case
    // offers.
    big.parameters["token"] = std::string(1500, 't');
    tkx::TrackHeader hugeBlob;
    // 70000 exceeds the 65535 that a 16-bit length can express. The range of 100000 bytes has
    // ample room, so lack of space cannot be what refuses it.
    hugeBlob.configuration.push_back(std::vector<uint8_t>(70000, 1));
    SampleInfo info;
    const std::vector<Case> cases = {
        {"ctrl over its range", [&](BigEndianWriter& w) { return writeControlMessage(w, big); },
         1024},
        {"sack one byte short",
         [](BigEndianWriter& w) {
             // A complete ack takes 16 bytes, so the last field misses the 15-byte range by one.
             return writeSampleAck(w, {1, 2});
         },
         15},
        {"blob over a 16-bit length",
         [&](BigEndianWriter& w) { return writeTrackHeader(w, 1, hugeBlob); }, 100000},
        {"payload over a 32-bit length",
         [&](BigEndianWriter& w) { return writeSampleHeader(w, info, 0, 0xFFFFFFFFULL); }, 64},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes(c.capacity);
        BigEndianWriter writer(bytes.data(), bytes.data() + bytes.size());
        EXPECT_EQ(c.write(writer), 0u) << c.name;
        EXPECT_FALSE(writer.good()) << c.name;
    }
}

// Writers append at the current position, so several objects can share one range. The second must
// count and patch its length relative to its own start.
TEST(RyxObjectWriterTest, ObjectsFollowOneAnotherInOneRange) {
    std::vector<uint8_t> bytes(64);
    BigEndianWriter writer(bytes.data(), bytes.data() + bytes.size());
    EXPECT_EQ(writeObjectHeader(writer, {objecttype::kNoop, 8}), 8u);
    EXPECT_EQ(writeSampleAck(writer, {1, 2}), 16u) << "the count is from the object's start";
    // The ack occupies bytes 8 to 23, directly behind the 8-byte header object. Its length field
    // says 16, not the 24 bytes used so far.
    EXPECT_EQ(hexOf({bytes.begin() + 8, bytes.begin() + 24}),
              hexOf(bytesFromHex("73 61 63 6B 00 00 00 10 00 00 00 01 00 00 00 02")));
}

TEST(RyxObjectReaderTest, ReadsObjectHeader) {
    const std::vector<uint8_t> bytes = bytesFromHex("73 6D 70 6C 00 00 04 0C");
    BigEndianReader reader(bytes);
    ObjectHeader header;
    ASSERT_TRUE(readObjectHeader(reader, header));
    EXPECT_EQ(header.type, objecttype::kSample);
    // 0x040C is 1036, the whole object including these 8 bytes, so a caller that has consumed the
    // header has 1028 bytes left to expect.
    EXPECT_EQ(header.length, 1036u);
}

// The body holds kind 1, code 7, sequence 3, status 2 and a count of two pairs, both with the key
// "k". The later value "2" is read but dropped.
TEST(RyxObjectReaderTest, RepeatedKeyKeepsItsFirstValue) {
    const std::vector<uint8_t> object = bytesFromHex(
        "63 74 72 6C 00 00 00 1E 00 01 00 07 00 03 00 02 00 02"
        " 00 01 6B 00 01 31 00 01 6B 00 01 32");
    BigEndianReader reader = bodyReader(object);
    ControlMessage message;
    // An entry left from an earlier use of the record must be gone after the read, so a record can
    // be reused.
    message.parameters["stale"] = "x";
    ASSERT_TRUE(readControlMessage(reader, message));
    EXPECT_EQ(message.kind, 1u);
    EXPECT_EQ(message.code, 7u);
    EXPECT_EQ(message.sequence, 3u);
    EXPECT_EQ(message.status, 2u);
    EXPECT_EQ(message.parameters, (std::map<std::string, std::string>{{"k", "1"}}));
}

// Fewer than four bytes after the sample number count as no cookie, and the read still succeeds. A
// body too short for the sample number itself fails.
TEST(RyxObjectReaderTest, SampleAckCookieIsOptional) {
    struct Case {
        const char* body;
        bool parses;
        uint32_t cookie;
    };
    const Case cases[] = {
        {"00 00 00 05 00 00 00 07", true, 7},
        {"00 00 00 05", true, 0},
        {"00 00 00 05 00 00", true, 0},
        {"00 05", false, 0},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> body = bytesFromHex(c.body);
        BigEndianReader reader(body);
        SampleAck ack;
        EXPECT_EQ(readSampleAck(reader, ack), c.parses) << c.body;
        // After a failed read the fields carry no promise, so they are not examined.
        if (c.parses) {
            EXPECT_EQ(ack.sampleNumber, 5u) << c.body;
            EXPECT_EQ(ack.cookie, c.cookie) << c.body;
        }
    }
}

// The flags field is 16 bits wide, but its high byte is ignored: FF 00 sets nothing. Unknown low
// bits are ignored too: F9 is 1111 1001, where just the first of the three known bits is set.
TEST(RyxObjectReaderTest, SectionFlagsComeFromTheLowByteOnly) {
    struct Case {
        const char* flags;
        bool first;
        bool second;
        bool transcoded;
    };
    const Case cases[] = {
        {"01 07", true, true, true},
        {"FF 00", false, false, false},
        {"00 02", false, true, false},
        {"00 F9", true, false, false},
    };
    for (const Case& c : cases) {
        // The flags are completed by a cookie of 9 and a text of length zero, the shortest body
        // that parses.
        const std::vector<uint8_t> body = bytesFromHex(std::string(c.flags) + " 00 09 00 00");
        BigEndianReader reader(body);
        SectionHeader section;
        ASSERT_TRUE(readSectionHeader(reader, section)) << c.flags;
        EXPECT_EQ(section.firstFlag, c.first) << c.flags;
        EXPECT_EQ(section.secondFlag, c.second) << c.flags;
        EXPECT_EQ(section.transcoded, c.transcoded) << c.flags;
        EXPECT_EQ(section.cookie, 9);
    }
}

// AB CD in the reserved place must neither fail the read nor leak into the width. The second body
// ends after the width, so reading the height fails.
TEST(RyxObjectReaderTest, VideoInfoSkipsItsReservedFieldAndNeedsItsWholeBody) {
    struct Case {
        const char* body;
        bool parses;
    };
    const Case cases[] = {
        {"00 02 AB CD 00 00 07 80 00 00 04 38", true},
        {"00 02 00 00 00 00 07 80", false},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> body = bytesFromHex(c.body);
        BigEndianReader reader(body);
        TrackVideoInfo info;
        EXPECT_EQ(readVideoInfoHeader(reader, info), c.parses) << c.body;
        if (c.parses) {
            EXPECT_EQ(info.first, 2);
            // 00 00 07 80 is 1920 and 00 00 04 38 is 1080; a reader that failed to skip the
            // reserved two bytes would be shifted here.
            EXPECT_EQ(info.second.width, 1920u);
            EXPECT_EQ(info.second.height, 1080u);
        }
    }
}

// A whole "trak" with `count` blobs of `length` bytes, the count field as given.
std::vector<uint8_t> trackObject(uint16_t count, uint16_t length) {
    // 42 is the object header plus the fixed track fields up to and including the blob count. Each
    // blob adds a 2-byte length and its data, and 16 bytes are spare.
    std::vector<uint8_t> bytes(42 + count * (2 + length) + 16);
    BigEndianWriter writer(bytes.data(), bytes.data() + bytes.size());
    ObjectFrame frame = beginObject(writer, objecttype::kTrackHeader);
    writer.writeU16(1);
    writer.writeU8(1);
    writer.writeU8(3);
    writer.writeU32(90000);
    // These 16 bytes cover the 8-byte and 4-byte auxiliary fields and the 4 bytes that the reader
    // skips.
    writer.writeBytes({}, 16);
    writer.writeU32(0);
    writer.writeU32(0);
    writer.writeU16(count);
    for (uint16_t i = 0; i < count; ++i) {
        writer.writeU16(length);
        // Blob i is filled with the byte i, so blobs read in the wrong order or from a shifted
        // position differ from what the test expects.
        writer.writeBytes(std::vector<uint8_t>(length, static_cast<uint8_t>(i)), length);
    }
    // finishObject patches the length and returns the object's size, which cuts off the spare
    // bytes.
    bytes.resize(finishObject(writer, frame));
    return bytes;
}

// Both limits are inclusive: 16 blobs of 512 bytes parse, while one blob more or one byte more is
// refused. The refused objects are complete, so it is the limit and not missing data that stops
// them.
TEST(RyxObjectReaderTest, TrackHeaderTakesAtMostSixteenBlobsOfAtMost512Bytes) {
    struct Case {
        uint16_t count;
        uint16_t length;
        bool parses;
    };
    const Case cases[] = {
        {0, 0, true},
        {16, 512, true},
        {17, 1, false},
        {1, 513, false},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> object = trackObject(c.count, c.length);
        // An empty vector would mean that building the object failed, and bodyReader would then
        // point past its end.
        ASSERT_FALSE(object.empty());
        BigEndianReader reader = bodyReader(object);
        TrackDescription track;
        EXPECT_EQ(readTrackHeader(reader, track), c.parses) << c.count << " x " << c.length;
        if (c.parses) {
            ASSERT_EQ(track.second.configuration.size(), c.count);
            for (uint16_t i = 0; i < c.count; ++i) {
                EXPECT_EQ(track.second.configuration[i], std::vector<uint8_t>(c.length, i));
            }
        }
    }
}

// The object is 42 + 2 * 102 = 246 bytes. Without the last one, the second blob announces 100
// bytes and finds 99.
TEST(RyxObjectReaderTest, TruncatedBlobFails) {
    std::vector<uint8_t> object = trackObject(2, 100);
    object.resize(object.size() - 1);
    BigEndianReader reader = bodyReader(object);
    TrackDescription track;
    EXPECT_FALSE(readTrackHeader(reader, track));
    // Running out of bytes shows on the reader itself, unlike a refused count or blob length,
    // which returns false without touching the reader's state.
    EXPECT_FALSE(reader.good());
}

// The offset counts from the start of the object, its 8-byte header included, so 36 is the lowest
// value that does not point into the header. A larger one, such as 40, leaves a gap before the
// payload.
TEST(RyxObjectReaderTest, SampleHeaderHonoursTheDataOffset) {
    struct Case {
        uint8_t dataOffset;
        bool parses;
        bool readerGood;
    };
    const Case cases[] = {
        {36, true, true},
        {40, true, true},
        {35, false, true},
        {0, false, true},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> object = bytesFromHex(
            "73 6D 70 6C 00 00 00 30 00 04 00 0A 00 00 00 01"
            " 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 00"
            " 01 02 03 04 05 06 07 08 09 0A 0B 0C");
        // Byte 10 follows the 8-byte object header and the 2-byte track number.
        object[10] = c.dataOffset;
        BigEndianReader reader = bodyReader(object);
        SampleHeader header;
        EXPECT_EQ(readSampleHeader(reader, header), c.parses) << int{c.dataOffset};
        EXPECT_EQ(reader.good(), c.readerGood) << int{c.dataOffset};
        if (c.parses) {
            EXPECT_EQ(header.dataOffset, c.dataOffset);
            // The payload bytes count up from 01 at offset 36, so offset 40 lands on 05.
            EXPECT_EQ(object[header.dataOffset], c.dataOffset == 40 ? 0x05 : 0x01)
                << "the payload starts at the data offset";
            EXPECT_EQ(header.trackId, 4);
            EXPECT_EQ(header.mediaTimestamp, 1u);
            EXPECT_EQ(header.time, Time(2));
            EXPECT_EQ(header.secondTime, 3u);
            // The flag byte 0A is 2 + 8: the second and fourth flags are set, the first and third
            // are clear.
            EXPECT_FALSE(header.clean);
            EXPECT_TRUE(header.frameEnd);
            EXPECT_FALSE(header.catchUp);
            EXPECT_TRUE(header.fourthFlag);
        }
    }
}

// The body ends after the track number. Here the bytes run out before there is an offset to judge,
// so the reader fails as well, in contrast to the refused offsets above.
TEST(RyxObjectReaderTest, SampleHeaderWithoutItsDataOffsetFailsTheReader) {
    const std::vector<uint8_t> body = bytesFromHex("00 04");
    BigEndianReader reader(body);
    SampleHeader header;
    EXPECT_FALSE(readSampleHeader(reader, header));
    EXPECT_FALSE(reader.good());
}

// One vector is reused for each record in turn, so each reader must be finished before the next
// write replaces the bytes under it.
TEST(RyxObjectCodecTest, EveryTypeSurvivesWriterThenReader) {
    ControlMessage message;
    message.code = 0x1234;
    message.kind = 2;
    message.sequence = 0xFFFF;
    message.status = 17;
    // The 300-character value needs both bytes of its length, 0x012C. The empty key and value and
    // the bytes 01 and FF show that strings travel by length, without a terminator or a text
    // check.
    message.parameters = {{"streamToken", std::string(300, 'z')}, {"", ""}, {"a", "\x01\xFF"}};
    std::vector<uint8_t> bytes = written([&](auto& w) { return writeControlMessage(w, message); });
    BigEndianReader controlReader = bodyReader(bytes);
    ControlMessage controlBack;
    ASSERT_TRUE(readControlMessage(controlReader, controlBack));
    EXPECT_EQ(controlBack.code, message.code);
    EXPECT_EQ(controlBack.kind, message.kind);
    EXPECT_EQ(controlBack.sequence, message.sequence);
    EXPECT_EQ(controlBack.status, message.status);
    EXPECT_EQ(controlBack.parameters, message.parameters);

    // Both values have the top bit set, which would expose a signed step on the way.
    const SampleAck ack{0xFFFFFFFF, 0x80000001};
    bytes = written([&](auto& w) { return writeSampleAck(w, ack); });
    BigEndianReader ackReader = bodyReader(bytes);
    SampleAck ackBack;
    ASSERT_TRUE(readSampleAck(ackReader, ackBack));
    EXPECT_EQ(ackBack.sampleNumber, ack.sampleNumber);
    EXPECT_EQ(ackBack.cookie, ack.cookie);

    const SectionHeader section{false, true, false, 0x7FFF, "section text"};
    bytes = written([&](auto& w) { return writeSectionHeader(w, section); });
    BigEndianReader sectionReader = bodyReader(bytes);
    SectionHeader sectionBack;
    ASSERT_TRUE(readSectionHeader(sectionReader, sectionBack));
    EXPECT_EQ(sectionBack.firstFlag, section.firstFlag);
    EXPECT_EQ(sectionBack.secondFlag, section.secondFlag);
    EXPECT_EQ(sectionBack.transcoded, section.transcoded);
    EXPECT_EQ(sectionBack.cookie, section.cookie);
    EXPECT_EQ(sectionBack.text, section.text);

    const TrackAudioInfo audio{7, {48000, 2, 16}};
    bytes = written([&](auto& w) { return writeAudioInfoHeader(w, audio); });
    BigEndianReader audioReader = bodyReader(bytes);
    TrackAudioInfo audioBack;
    ASSERT_TRUE(readAudioInfoHeader(audioReader, audioBack));
    EXPECT_EQ(audioBack.first, 7);
    EXPECT_EQ(audioBack.second.sampleRate, 48000u);
    EXPECT_EQ(audioBack.second.channels, 2u);
    EXPECT_EQ(audioBack.second.bitsPerSample, 16u);

    const TrackVideoInfo video{32, {3840, 2160}};
    bytes = written([&](auto& w) { return writeVideoInfoHeader(w, video); });
    BigEndianReader videoReader = bodyReader(bytes);
    TrackVideoInfo videoBack;
    ASSERT_TRUE(readVideoInfoHeader(videoReader, videoBack));
    EXPECT_EQ(videoBack.first, 32);
    EXPECT_EQ(videoBack.second.width, 3840u);
    EXPECT_EQ(videoBack.second.height, 2160u);

    TrackDescription track{1, {}};
    track.second.mediaType = 2;
    track.second.codecType = 103;
    track.second.clockRate = 44100;
    track.second.auxiliary64 = 0xFEDCBA9876543210ULL;
    track.second.auxiliary32 = 0xCAFEBABE;
    track.second.bitRate = 128000;
    track.second.profile = 2;
    // An ordinary blob, an empty one and one of exactly 512 bytes, the most the reader takes. An
    // empty blob must keep its place in the list.
    track.second.configuration = {{0x12, 0x10}, {}, std::vector<uint8_t>(512, 0xEE)};
    bytes = written([&](auto& w) { return writeTrackHeader(w, track); });
    BigEndianReader trackReader = bodyReader(bytes);
    TrackDescription trackBack;
    ASSERT_TRUE(readTrackHeader(trackReader, trackBack));
    EXPECT_EQ(trackBack.first, 1);
    EXPECT_EQ(trackBack.second.mediaType, 2u);
    EXPECT_EQ(trackBack.second.codecType, 103u);
    EXPECT_EQ(trackBack.second.clockRate, 44100u);
    EXPECT_EQ(trackBack.second.auxiliary64, track.second.auxiliary64);
    EXPECT_EQ(trackBack.second.auxiliary32, track.second.auxiliary32);
    EXPECT_EQ(trackBack.second.bitRate, 128000u);
    EXPECT_EQ(trackBack.second.profile, 2u);
    EXPECT_EQ(trackBack.second.configuration, track.second.configuration);
}

// Covers the full path of a sample's metadata: SampleInfo to bytes, bytes to SampleHeader, and
// back to SampleInfo.
TEST(RyxObjectCodecTest, SampleInfoSurvivesHeaderWriterReaderAndConversion) {
    struct Case {
        bool clean;
        bool frameEnd;
        bool catchUp;
        bool auxFlag;
    };
    // No flag, each flag alone, then all four: a swapped or doubled bit fails at least one of the
    // single-flag rows.
    const Case cases[] = {
        {false, false, false, false}, {true, false, false, false}, {false, true, false, false},
        {false, false, true, false},  {false, false, false, true}, {true, true, true, true},
    };
    for (const Case& c : cases) {
        SampleInfo info;
        info.trackId = 31;
        // The fraction of a second makes a loss of resolution in the wire timestamp visible.
        info.time = Time::fromSeconds(1700000000) + Duration::microseconds(123456);
        info.secondTime = 42;
        info.sampleNumber = 0xFFFFFFF0;
        info.clean = c.clean;
        info.frameEnd = c.frameEnd;
        info.catchUp = c.catchUp;
        info.auxFlag = c.auxFlag;
        // Set to values other than those expected back, so the two last checks prove that neither
        // field crosses the wire.
        info.localFlag = true;
        info.sessionId = 5;
        const std::vector<uint8_t> bytes =
            written([&](auto& w) { return writeSampleHeader(w, info, 0, 64); });
        // The 64 payload bytes count in the length field but are not part of what the writer
        // returns.
        ASSERT_EQ(bytes.size(), kSampleHeaderBytes);
        BigEndianReader reader = bodyReader(bytes);
        SampleHeader header;
        ASSERT_TRUE(readSampleHeader(reader, header));
        const SampleInfo back = toSampleInfo(header);
        EXPECT_EQ(back.trackId, info.trackId);
        EXPECT_EQ(back.time, info.time);
        EXPECT_EQ(back.secondTime, info.secondTime);
        EXPECT_EQ(back.sampleNumber, info.sampleNumber);
        EXPECT_EQ(back.clean, c.clean);
        EXPECT_EQ(back.frameEnd, c.frameEnd);
        EXPECT_EQ(back.catchUp, c.catchUp);
        EXPECT_EQ(back.auxFlag, c.auxFlag);
        EXPECT_FALSE(back.localFlag) << "the local flag never travels";
        EXPECT_EQ(back.sessionId, 0u) << "the retriever stamps the session";
    }
}

// Tests the two conversions without the wire between them. The sample number travels under the
// name mediaTimestamp and auxFlag as fourthFlag, and the conversion fills in the data offset
// itself.
TEST(RyxObjectCodecTest, SampleHeaderConversionKeepsEveryTravellingField) {
    SampleInfo info;
    info.trackId = 9;
    info.time = Time(77);
    info.secondTime = 88;
    info.sampleNumber = 99;
    info.clean = true;
    info.auxFlag = true;
    info.frameEnd = false;
    info.catchUp = true;
    const SampleHeader header = toSampleHeader(info);
    EXPECT_EQ(header.trackId, 9);
    EXPECT_EQ(header.mediaTimestamp, 99u);
    EXPECT_TRUE(header.fourthFlag);
    EXPECT_FALSE(header.frameEnd);
    EXPECT_EQ(header.dataOffset, kSampleHeaderBytes);
    const SampleInfo back = toSampleInfo(header);
    EXPECT_EQ(back.time, info.time);
    EXPECT_EQ(back.secondTime, info.secondTime);
    EXPECT_EQ(back.clean, info.clean);
    EXPECT_EQ(back.catchUp, info.catchUp);
}

}  // namespace
}  // namespace quorvel::ryx
