/*
 * Pins down the byte order, bounds and sticky failure of the big-endian writer and reader on small
 * in-memory ranges. Writer tests compare the resulting bytes as hex, while reader tests compare
 * values and cursor positions. Failure cases run from tables of captureless lambdas, each on a
 * fresh writer or reader, because a flag once set is not cleared by later operations.
 */
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/base/hex.h"
#include "ryx/objects/big_endian_reader.h"
#include "ryx/objects/big_endian_writer.h"

namespace quorvel {
namespace {

// The expected strings in these tests rely on lowercase digits with no separators.
std::string hexOf(const uint8_t* begin, size_t count) {
    return toHex(begin, begin + count);
}

// The fields take 1 + 2 + 4 + 8 bytes, the string 2 + 2 and the padded block 3, which gives
// position 22. Alignment gaps between the fields would raise that number.
TEST(BigEndianWriterTest, WritesMostSignificantByteFirstWithoutPadding) {
    std::array<uint8_t, 32> bytes{};
    BigEndianWriter writer(bytes.data(), bytes.data() + bytes.size());
    writer.writeU8(0x01);
    writer.writeU16(0x0203);
    writer.writeU32(0x04050607);
    writer.writeU64(0x08090A0B0C0D0E0FULL);
    writer.writeString("ab");
    const uint8_t source[] = {0xAA, 0xBB};
    // Asking for 3 bytes from a 2-byte source makes the writer append one zero, seen as the final
    // 00 in the expected hex.
    writer.writeBytes(source, 3);
    ASSERT_TRUE(writer.good());
    EXPECT_EQ(writer.position(), 22u);
    EXPECT_EQ(hexOf(bytes.data(), writer.position()),
              "0102030405060708090a0b0c0d0e0f"
              "00026162"
              "aabb00");
}

TEST(BigEndianWriterTest, FirstOverflowFailsForGoodAndWritesNothing) {
    struct Case {
        const char* name;
        void (*write)(BigEndianWriter&);
    };
    // Each operation asks for more than the 3 bytes available. The empty source still fails
    // because the claim is made on the count of 4, not on the source size. The 70000-character
    // string exceeds 65535, so it is refused before its length is written.
    const Case cases[] = {
        {"u32 into 3 bytes", [](BigEndianWriter& w) { w.writeU32(0xFFFFFFFF); }},
        {"u64 into 3 bytes", [](BigEndianWriter& w) { w.writeU64(1); }},
        {"4 bytes into 3", [](BigEndianWriter& w) { w.writeBytes({}, 4); }},
        {"string of 2 into 3", [](BigEndianWriter& w) { w.writeString("ab"); }},
        {"reserve 4 of 3", [](BigEndianWriter& w) { w.reserve(4); }},
        {"string over 16 bits", [](BigEndianWriter& w) { w.writeString(std::string(70000, 'x')); }},
    };
    for (const Case& c : cases) {
        std::array<uint8_t, 3> bytes{0x55, 0x55, 0x55};
        BigEndianWriter writer(bytes.data(), bytes.data() + bytes.size());
        c.write(writer);
        EXPECT_FALSE(writer.good()) << c.name;
        // One byte would still fit after each of these failures, so it is the flag, not the bounds
        // test, that must stop this write.
        writer.writeU8(0x11);
        EXPECT_FALSE(writer.good()) << c.name;
        // The string case has already put its length, 00 02, into the first two bytes when the
        // text fails to fit. The third byte is therefore the one that keeps its 0x55 fill in every
        // case.
        EXPECT_EQ(bytes[2], 0x55) << c.name << ": nothing lands past a failure";
        EXPECT_NE(bytes[0], 0x11) << c.name << ": a failed writer stays failed";
    }
}

TEST(BigEndianWriterTest, ReserveHandsOutExactlyTheSkippedBytes) {
    std::array<uint8_t, 8> bytes{};
    BigEndianWriter writer(bytes.data(), bytes.data() + bytes.size());
    writer.writeU16(0xAAAA);
    BigEndianWriter reserved = writer.reserve(4);
    // Written before the reserved bytes are filled, this shows that the outer cursor has already
    // moved past them: 2 + 4 + 2 bytes fill the range of 8.
    writer.writeU16(0xBBBB);
    ASSERT_TRUE(writer.good());
    reserved.writeU32(0x01020304);
    EXPECT_TRUE(reserved.good());
    // The outer range continues with 0xBB here, so a sub-writer that used the outer end would
    // overwrite it. The final hex comparison confirms that the byte survives.
    reserved.writeU8(0xFF);
    EXPECT_FALSE(reserved.good()) << "the sub-writer ends where its bytes end";
    EXPECT_TRUE(writer.good()) << "its failure is its own";
    EXPECT_EQ(hexOf(bytes.data(), bytes.size()), "aaaa01020304bbbb");
}

TEST(BigEndianWriterTest, FailedReserveGivesAFailedWriter) {
    std::array<uint8_t, 2> bytes{};
    BigEndianWriter writer(bytes.data(), bytes.data() + bytes.size());
    // Four bytes do not fit in two, so the result is a default-constructed writer, whose flag
    // starts out set. A caller may fill it without a check and still find the failure through
    // good().
    BigEndianWriter reserved = writer.reserve(4);
    EXPECT_FALSE(writer.good());
    EXPECT_FALSE(reserved.good());
    EXPECT_FALSE(BigEndianWriter().good()) << "a default writer has nowhere to write";
}

TEST(BigEndianReaderTest, ReadsMostSignificantByteFirst) {
    // The fixed-width fields use the first 15 bytes. Then 0x00, 0x02 is the length of "hi", skip
    // passes over 'x', and "yz" is read with its length given by the caller. That consumes all 22
    // bytes, so remaining() ends at 0.
    const std::vector<uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                        0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x00,
                                        0x02, 'h',  'i',  'x',  'y',  'z'};
    BigEndianReader reader(bytes);
    EXPECT_EQ(reader.readU8(), 0x01u);
    EXPECT_EQ(reader.readU16(), 0x0203u);
    EXPECT_EQ(reader.readU32(), 0x04050607u);
    EXPECT_EQ(reader.readU64(), 0x08090A0B0C0D0E0FULL);
    EXPECT_EQ(reader.readString(), "hi");
    reader.skip(1);
    EXPECT_EQ(reader.readString(2), "yz");
    EXPECT_TRUE(reader.good());
    EXPECT_EQ(reader.remaining(), 0u);
}

TEST(BigEndianReaderTest, FirstUnderflowYieldsZeroAndEveryLaterReadToo) {
    struct Case {
        const char* name;
        void (*read)(BigEndianReader&);
    };
    // The last two cases fail at different points: readString() consumes its 2-byte length before
    // the text fails, while readString(4) fails with the cursor still at the start.
    const Case cases[] = {
        {"u32 from 3", [](BigEndianReader& r) { EXPECT_EQ(r.readU32(), 0u); }},
        {"u64 from 3", [](BigEndianReader& r) { EXPECT_EQ(r.readU64(), 0u); }},
        {"skip 4 of 3", [](BigEndianReader& r) { r.skip(4); }},
        {"string longer than the rest", [](BigEndianReader& r) { EXPECT_EQ(r.readString(), ""); }},
        {"fixed string of 4", [](BigEndianReader& r) { EXPECT_EQ(r.readString(4), ""); }},
    };
    for (const Case& c : cases) {
        // A string length of 0x0001 would fit; 0x00FF does not.
        const std::vector<uint8_t> bytes = {0x00, 0xFF, 0x42};
        BigEndianReader reader(bytes);
        c.read(reader);
        EXPECT_FALSE(reader.good()) << c.name;
        // After the string case the cursor stands on 0x42, so a 0 there can come only from the
        // flag.
        EXPECT_EQ(reader.readU8(), 0u) << c.name << ": the flag is sticky";
        EXPECT_FALSE(reader.good()) << c.name;
    }
}

// Every width from every start in ranges of every short length: a fitting read
// (up to the range's last byte) yields the bytes most significant first and moves
// by its width; a read past the end yields 0, fails and leaves the cursor alone.
TEST(BigEndianReaderTest, FixedWidthReadsMatchByteByByteAtEveryOffset) {
    // Widening each result to uint64_t lets one loop compare all four widths.
    struct Width {
        size_t bytes;
        uint64_t (*read)(BigEndianReader&);
    };
    const Width widths[] = {
        {1, [](BigEndianReader& r) -> uint64_t { return r.readU8(); }},
        {2, [](BigEndianReader& r) -> uint64_t { return r.readU16(); }},
        {4, [](BigEndianReader& r) -> uint64_t { return r.readU32(); }},
        {8, [](BigEndianReader& r) -> uint64_t { return r.readU64(); }},
    };
    // The step 0x35 is odd, so the 19 bytes all differ: 0x81, 0xB6, 0xEB, 0x20 and so on after the
    // cast wraps. None of them is zero, so a successful read cannot be mistaken for the 0 of a
    // failed one.
    std::vector<uint8_t> pattern(19);
    for (size_t i = 0; i < pattern.size(); ++i) {
        pattern[i] = static_cast<uint8_t>(0x81 + 0x35 * i);
    }
    for (const Width& width : widths) {
        for (size_t length = 0; length <= pattern.size(); ++length) {
            for (size_t start = 0; start <= length; ++start) {
                // A copy of exactly `length` bytes, so a read past its end would
                // reach memory the sanitizers watch.
                const std::vector<uint8_t> bytes(pattern.begin(), pattern.begin() + length);
                BigEndianReader reader(bytes);
                // Since start never exceeds length, this skip succeeds, even when it lands exactly
                // on the end. Any failure seen below thus belongs to the read under test.
                reader.skip(start);
                const uint64_t value = width.read(reader);
                const std::string where = std::to_string(width.bytes) + " bytes at " +
                                          std::to_string(start) + " of " + std::to_string(length);
                // With length 19 and width 2, start 17 still fits because 17 + 2 is 19, while
                // start 18 needs 20 and must fail.
                if (start + width.bytes > length) {
                    EXPECT_EQ(value, 0u) << where;
                    EXPECT_FALSE(reader.good()) << where;
                    EXPECT_EQ(reader.position(), start) << where;
                    continue;
                }
                // Rebuilding the value with shifts gives a result independent of the reader's load
                // and byte swap. For width 2 at start 0, 0x81 then 0xB6 gives 0x81B6.
                uint64_t expected = 0;
                for (size_t i = 0; i < width.bytes; ++i) {
                    expected = (expected << 8) | bytes[start + i];
                }
                EXPECT_EQ(value, expected) << where;
                EXPECT_TRUE(reader.good()) << where;
                EXPECT_EQ(reader.position(), start + width.bytes) << where;
            }
        }
    }
}

TEST(BigEndianReaderTest, FailedReadBytesLeavesTheTargetAlone) {
    const std::vector<uint8_t> bytes = {0x01, 0x02};
    BigEndianReader reader(bytes);
    std::array<uint8_t, 3> target{0x77, 0x77, 0x77};
    // Two of the three bytes are available, but the claim covers the whole target, so not even
    // those two are copied.
    reader.readBytes(target);
    EXPECT_FALSE(reader.good());
    EXPECT_EQ(target, (std::array<uint8_t, 3>{0x77, 0x77, 0x77}));
}

}  // namespace
}  // namespace quorvel
