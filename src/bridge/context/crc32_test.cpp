/*
 * Checks Crc32 against known check values, first with each text fed in one call and then with a
 * text fed in pieces and read in between.
 */
#include "bridge/context/crc32.h"

#include <string>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

uint32_t crcOf(const std::string& text) {
    Crc32 crc;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    // The range is half-open, so an empty text passes two equal pointers and must leave the value
    // at 0.
    crc.update(bytes, bytes + text.size());
    return crc.get();
}

}  // namespace

TEST(Crc32, GivesTheStandardCheckValues) {
    const struct {
        std::string text;
        uint32_t crc;
    } cases[] = {
        {"", 0x00000000u},
        {"123456789", 0xCBF43926u},
        {"abc", 0x352441C2u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(crcOf(c.text), c.crc) << c.text;
    }
}

TEST(Crc32, FeedingInPiecesAndReadingBetweenGivesTheSameValue) {
    const std::string text = "123456789";
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    Crc32 crc;
    // The first piece is "1234" and the second "56789"; the second must carry on from the state
    // the first left behind.
    crc.update(bytes, bytes + 4);
    EXPECT_NE(crc.get(), 0xCBF43926u);
    crc.update(bytes + 4, bytes + 9);
    EXPECT_EQ(crc.get(), 0xCBF43926u);
    EXPECT_EQ(crc.get(), 0xCBF43926u) << "reading must not change the register";
}

}  // namespace quorvel
