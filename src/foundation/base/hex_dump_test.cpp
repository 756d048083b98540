/*
 * Checks the exact text of the hex dump for empty, partial, full, 48-byte and longer ranges. The
 * dump helper captures the output as a string, and counting supplies bytes with consecutive
 * values, so expected lines can be worked out from the offset.
 */
#include "foundation/base/hex_dump.h"

#include <numeric>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

std::string dump(const std::vector<uint8_t>& bytes) {
    std::ostringstream out;
    writeHexDump(bytes.data(), bytes.data() + bytes.size(), out);
    return out.str();
}

std::vector<uint8_t> counting(size_t size, uint8_t first = 0x41) {
    std::vector<uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

TEST(HexDump, EmptyRangeWritesOnlyTheNewline) {
    EXPECT_EQ(dump({}), "\n");
    std::ostringstream out;
    writeHexDump(nullptr, nullptr, out);
    EXPECT_EQ(out.str(), "\n");
}

// Four bytes leave 12 groups of three columns blank before the separator. 0x7f is the first value
// past the printable range, so it must show as a dot.
TEST(HexDump, PadsAPartialLineAndShowsUnprintableBytesAsDots) {
    EXPECT_EQ(dump({0x00, 0x41, 0x7f, 0xff}),
              "\n00 41 7f ff " + std::string(12 * 3, ' ') + " .A..\n");
}

TEST(HexDump, FullLineEndsWithItsCharacters) {
    EXPECT_EQ(dump(counting(16)),
              "\n41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\n");
}

TEST(HexDump, UpToFortyEightBytesAreShownWhole) {
    const std::string text = dump(counting(48));
    // Four newlines are the leading one plus one for each of the three lines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
    EXPECT_EQ(text.find("..."), std::string::npos);
    // The third line starts at offset 32, so its first byte is 0x41 + 32 = 0x61.
    EXPECT_NE(text.find("61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70  abcdefghijklmnop\n"),
              std::string::npos);
}

TEST(HexDump, LongerRangesShowTwoLinesAnEllipsisAndTheLastSixteenBytes) {
    const auto bytes = counting(100, 0x20);
    const std::string text = dump(bytes);
    std::ostringstream expected;
    expected << "\n20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d 2e 2f   !\"#$%&'()*+,-./\n"
             << "30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f  0123456789:;<=>?\n"
             << "...\n"
             << "74 75 76 77 78 79 7a 7b 7c 7d 7e 7f 80 81 82 83  tuvwxyz{|}~.....\n";
    EXPECT_EQ(text, expected.str());
}

}  // namespace
}  // namespace quorvel
