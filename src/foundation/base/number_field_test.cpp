/*
 * Tests number parsing at 64 and 32 bits and the trimming of StringSection. A table drives the
 * throwing and non-throwing 64-bit parsers over the same inputs, so the two must agree on what is
 * valid.
 */
#include "foundation/base/number_field.h"

#include <gtest/gtest.h>

#include "foundation/base/bad_format_error.h"

namespace quorvel {
namespace {

struct NumberCase {
    const char* text;
    bool hexadecimal;
    bool valid;
    uint64_t value;
};

// "1aF" is 1 * 256 + 10 * 16 + 15 = 431. The two 20-digit rows are the largest 64-bit value and
// the one after it, which must be refused rather than wrap to 0.
const NumberCase kNumberCases[] = {
    {"", false, true, 0},
    {"0", false, true, 0},
    {"1234", false, true, 1234},
    {"1aF", true, true, 431},
    {"FFFFFFFF", true, true, 0xFFFFFFFFu},
    {"18446744073709551615", false, true, UINT64_MAX},
    {"18446744073709551616", false, false, 0},
    {"1a", false, false, 0},
    {"12 ", false, false, 0},
    {"-1", false, false, 0},
    {"+1", false, false, 0},
    {"g", true, false, 0},
    {"\xff", false, false, 0},
};

TEST(NumberField, ParsesDigitsOfTheBaseOnly) {
    for (const auto& c : kNumberCases) {
        // The section points into this string, so the string needs a name and must outlive it.
        const std::string text = c.text;
        const StringSection section(text, 0);
        // An arbitrary start value that shows whether a failed parse wrote to its output.
        uint64_t value = 77;
        EXPECT_EQ(section.tryParseNumber(value, c.hexadecimal), c.valid) << text;
        if (c.valid) {
            EXPECT_EQ(value, c.value) << text;
            EXPECT_EQ(section.parseNumber(c.hexadecimal), c.value) << text;
        } else {
            EXPECT_EQ(value, 77u) << "left untouched: " << text;
            // Caught by hand rather than with EXPECT_THROW so that the message can be compared as
            // well.
            try {
                section.parseNumber(c.hexadecimal);
                ADD_FAILURE() << text;
            } catch (const BadFormatError& e) {
                EXPECT_STREQ(e.what(), "Badly formatted number field");
            }
        }
    }
}

TEST(NumberField, ThirtyTwoBitFieldRefusesValuesPastItsRange) {
    const std::string fits = "4294967295";
    const std::string past = "4294967296";
    EXPECT_EQ(parseNumberField(StringSection(fits, 0), false), 4294967295u);
    EXPECT_THROW(parseNumberField(StringSection(past, 0), false), BadFormatError);
    uint32_t value = 5;
    EXPECT_FALSE(tryParseNumberField(StringSection(past, 0), value, false));
    EXPECT_EQ(value, 5u);
    const std::string hex = "7fFf";
    EXPECT_TRUE(tryParseNumberField(StringSection(hex, 0), value, true));
    EXPECT_EQ(value, 0x7fffu);
}

TEST(StringSection, TrimDropsHttpWhiteSpaceAtEitherEnd) {
    const std::string text = " \t\r\n\v\fa b\f\v\n\r\t ";
    StringSection s(text, 0);
    // Trimming changes the section itself, so the one-sided trims work on copies and leave `s`
    // whole for the trim below.
    EXPECT_EQ(StringSection(s).trimLeft(), "a b\f\v\n\r\t ");
    EXPECT_EQ(StringSection(s).trimRight(), " \t\r\n\v\fa b");
    EXPECT_EQ(s.trim(), "a b");
    const std::string blank = "  \t";
    EXPECT_TRUE(StringSection(blank, 0).trim().empty());
}

}  // namespace
}  // namespace quorvel
