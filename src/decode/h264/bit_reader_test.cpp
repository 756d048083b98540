/*
 * Tests the bit reader and the bit writer, partly against each other. Bit patterns are spelled as
 * strings of 0 and 1, turned into bytes by packBits and back into strings by bitsOf, so
 * expectations read like the bitstream itself. The cases cover round trips of Exp-Golomb codes,
 * the limits at which each class fails, and how far the position or buffer has moved after a
 * failure.
 */
#include "decode/h264/bit_reader.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decode/h264/bit_writer.h"

namespace quorvel {
namespace {

// "0010 1" -> the bits packed most significant first, zero-padded to a byte;
// spaces are for the reader.
std::vector<uint8_t> packBits(const std::string& bits) {
    std::vector<uint8_t> bytes;
    int count = 0;
    for (const char bit : bits) {
        if (bit != '0' && bit != '1') {
            continue;
        }
        // A new byte starts at zero on every eighth digit, which is where the padding of the last
        // byte comes from.
        if (count % 8 == 0) {
            bytes.push_back(0);
        }
        if (bit == '1') {
            // The first digit of a byte lands in 0x80 and the eighth in 0x01.
            bytes.back() = static_cast<uint8_t>(bytes.back() | (0x80 >> (count % 8)));
        }
        ++count;
    }
    return bytes;
}

std::string bitsOf(const std::vector<uint8_t>& bytes, size_t count) {
    std::string bits;
    for (size_t i = 0; i < count; ++i) {
        bits += (bytes[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    }
    return bits;
}

std::string withoutSpaces(const std::string& bits) {
    std::string plain;
    for (const char bit : bits) {
        if (bit != ' ') {
            plain += bit;
        }
    }
    return plain;
}

const std::string kThirtyOneZeros(31, '0');
const std::string kThirtyOneOnes(31, '1');

TEST(BitReaderTest, ExpGolombCodesDecodeAndWriteBackToTheSameBits) {
    struct Case {
        std::string bits;
        uint32_t ue;
        int32_t se;
    };
    // A code with k leading zeros stands for 2^k - 1 plus its k-bit suffix, so "0001001" is 7 + 1
    // = 8. The signed reading makes odd numbers positive and even ones negative or zero: 7 becomes
    // 4 and 8 becomes -4. The last three rows use 31 zeros, the longest prefix the reader accepts.
    const Case cases[] = {
        {"1", 0, 0},
        {"010", 1, 1},
        {"011", 2, -1},
        {"00100", 3, 2},
        {"0001000", 7, 4},
        {"0001001", 8, -4},
        {kThirtyOneZeros + "1" + std::string(31, '0'), 0x7FFFFFFF, 0x40000000},
        {kThirtyOneZeros + "1" + kThirtyOneOnes, 0xFFFFFFFE, -0x7FFFFFFF},
        {kThirtyOneZeros + "1" + std::string(30, '1') + "0", 0xFFFFFFFD, 0x7FFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        const std::vector<uint8_t> bytes = packBits(c.bits);
        BitReader ueReader(bytes.data(), bytes.size());
        EXPECT_EQ(ueReader.readUe(), c.ue);
        EXPECT_FALSE(ueReader.failed());
        // Exactly the code is consumed: a 7-bit code packed into one byte leaves 1 padding bit.
        EXPECT_EQ(ueReader.bitsLeft(), bytes.size() * 8 - c.bits.size());
        BitReader seReader(bytes.data(), bytes.size());
        EXPECT_EQ(seReader.readSe(), c.se);

        // Starting from all ones shows that the writer clears stale bits itself. Eight bytes are
        // enough for the longest code here, 63 bits.
        std::vector<uint8_t> written(8, 0xFF);
        BitWriter ueWriter(written.data(), written.size());
        ueWriter.writeUe(c.ue);
        EXPECT_EQ(bitsOf(written, c.bits.size()), c.bits);
        EXPECT_EQ(ueWriter.bitsLeft(), written.size() * 8 - c.bits.size());
        // Starts again at the first byte, on top of the code the other writer left there.
        BitWriter seWriter(written.data(), written.size());
        seWriter.writeSe(c.se);
        EXPECT_EQ(bitsOf(written, c.bits.size()), c.bits);
        EXPECT_FALSE(seWriter.failed());
    }
}

TEST(BitReaderTest, RefusesExpGolombCodeTooLongForThirtyTwoBits) {
    // 32 leading zeros, then a whole run of zero bytes: the reader stops after the
    // zeros that already make the code too long.
    const std::vector<uint8_t> zeros(64, 0);
    BitReader reader(zeros.data(), zeros.size());
    EXPECT_EQ(reader.readUe(), 0u);
    EXPECT_TRUE(reader.failed());
    EXPECT_TRUE(reader.overlongCode());
    // Of 512 bits, 480 remain: the 32nd zero trips the limit and nothing after it is read.
    EXPECT_EQ(reader.bitsLeft(), zeros.size() * 8 - 32);

    const std::vector<uint8_t> code = packBits(std::string(32, '0') + "1" + std::string(32, '0'));
    BitReader coded(code.data(), code.size());
    EXPECT_EQ(coded.readSe(), 0);
    EXPECT_TRUE(coded.overlongCode());
}

TEST(BitReaderTest, ShortReadFailsWithoutMovingAndStaysFailed) {
    struct Case {
        const char* name;
        std::string bits;
        void (*read)(BitReader&);
    };
    // The 33-bit case has 40 bits available, so it fails on the width limit and not for want of
    // data. In the cut-off case the code starts as 0001 and needs three more bits where none are
    // left. Eight zeros alone run out of data before the limit of 31, so that code does not count
    // as overlong.
    const Case cases[] = {
        {"9 bits of 8", "1010 1010", [](BitReader& r) { r.readBits(9); }},
        {"33 bits at once", std::string(40, '1'), [](BitReader& r) { r.readBits(33); }},
        {"skip 9 of 8", "1010 1010", [](BitReader& r) { r.skipBits(9); }},
        {"ue suffix cut off", "1111 0001",
         [](BitReader& r) {
             r.skipBits(4);
             r.readUe();
         }},
        {"ue without a one bit", "0000 0000", [](BitReader& r) { r.readUe(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = packBits(c.bits);
        BitReader reader(bytes.data(), bytes.size());
        const size_t before = reader.bitsLeft();
        c.read(reader);
        EXPECT_TRUE(reader.failed());
        EXPECT_FALSE(reader.overlongCode());
        const size_t after = reader.bitsLeft();
        // Not an equality, because a failing Exp-Golomb read keeps the prefix it has already
        // consumed, while a refused readBits or skipBits does not move.
        EXPECT_LE(after, before);
        // Exp-Golomb reads yield 0 from now on; fixed-width reads still work.
        EXPECT_EQ(reader.readUe(), 0u);
        EXPECT_EQ(reader.bitsLeft(), after);
        // The two Exp-Golomb cases have drained their byte, so this part runs for the other three,
        // where the next bit must still be the first one.
        if (after > 0) {
            const size_t position = before - after;
            EXPECT_EQ(reader.readBits(1), (bytes[position / 8] >> (7 - position % 8)) & 1u);
        }
    }
}

TEST(BitReaderTest, ReadsAndSkipsAcrossByteBoundaries) {
    const std::vector<uint8_t> bytes =
        packBits("1011 0011 1000 1111 0101 1010 1100 0011 1110 0001");
    BitReader reader(bytes.data(), bytes.size());
    EXPECT_EQ(reader.readBits(3), 0b101u);
    // The read left 5 bits of the first byte, so this skip takes those and 6 from the second. The
    // next 4 bits then straddle the second and third bytes.
    reader.skipBits(11);
    EXPECT_EQ(reader.readBits(4), 0b1101u);
    EXPECT_EQ(reader.readBits(0), 0u);
    reader.skipBits(0);
    // Bits 18 to 37, a field that touches three bytes and ends two bits before the end of the
    // data.
    EXPECT_EQ(reader.readBits(20), 0b01101011000011111000u);
    EXPECT_EQ(reader.readBits(2), 0b01u);
    EXPECT_EQ(reader.bitsLeft(), 0u);
    EXPECT_FALSE(reader.failed());

    // 33 bits: a full-width read must keep its top bit, and the next bit has to come from the
    // fifth byte.
    const std::vector<uint8_t> wide = packBits("1" + kThirtyOneZeros + "1");
    BitReader wideReader(wide.data(), wide.size());
    EXPECT_EQ(wideReader.readBits(32), 0x80000000u);
    EXPECT_EQ(wideReader.readBit(), 1u);
}

TEST(BitWriterTest, OverflowWritesNothingOfTheFieldButKeepsExpGolombZeros) {
    struct Case {
        const char* name;
        void (*write)(BitWriter&);
        std::string expected;  // the bits in the buffer afterwards
    };
    const Case cases[] = {
        {"9 bits into 8", [](BitWriter& w) { w.writeBits(9, 0x1FF); }, "0000 0000"},
        {"33 bits at once", [](BitWriter& w) { w.writeBits(33, 1); }, "0000 0000"},
        {"9 zero bits", [](BitWriter& w) { w.writeZeroBits(9); }, "0000 0000"},
        {"field after 5 bits",
         [](BitWriter& w) {
             w.writeBits(5, 0x1F);
             w.writeBits(4, 0xF);
         },
         "1111 1000"},
        {"ue(15) needs 9 bits",
         [](BitWriter& w) {
             w.writeBits(1, 1);
             // 15 + 1 = 16 has five significant bits, so the code is four zeros and then 10000.
             // Seven bits are free: the zeros fit, the other five do not, and the byte keeps its
             // leading 1.
             w.writeUe(15);
         },
         "1000 0000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t byte = 0;
        BitWriter writer(&byte, 1);
        c.write(writer);
        EXPECT_TRUE(writer.failed());
        EXPECT_EQ(bitsOf({byte}, 8), withoutSpaces(c.expected));
    }
}

TEST(BitWriterTest, PartialByteIsReadableAfterEveryWrite) {
    std::vector<uint8_t> bytes(3, 0xFF);
    BitWriter writer(bytes.data(), bytes.size());
    writer.writeBits(3, 0b101);
    EXPECT_EQ(bytes[0], 0b10100000);
    EXPECT_EQ(writer.bytesWritten(), 1u);
    // Five of the seven ones complete the first byte and two open the second. The third byte stays
    // 0xFF because a byte is cleared just when its first bit is written.
    writer.writeBits(7, 0b1111111);
    EXPECT_EQ(bytes[0], 0b10111111);
    EXPECT_EQ(bytes[1], 0b11000000);
    EXPECT_EQ(bytes[2], 0xFF);
    EXPECT_EQ(writer.bytesWritten(), 2u);
    EXPECT_EQ(writer.bitsLeft(), 14u);
    EXPECT_FALSE(writer.failed());
}

}  // namespace
}  // namespace quorvel
