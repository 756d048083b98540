/*
 * Pins down the search, bounds and rebasing rules of a section through small literals whose
 * offsets can be counted by hand. The tests keep the source string in a named variable, because a
 * section only points into it.
 */
#include "foundation/base/string_section.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(StringSection, SearchesOverAbcabc) {
    const std::string text = "abcabc";
    const StringSection s(text, 0);
    EXPECT_EQ(s.find('c', 0), 2u);
    EXPECT_EQ(s.find('c', 3), 5u);
    EXPECT_EQ(s.find('z', 0), StringSection::npos);
    EXPECT_EQ(s.rfind('a'), 3u);
    EXPECT_EQ(s.rfind('a', 2), 0u);
    // A start beyond the text is accepted and searches back from the last character.
    EXPECT_EQ(s.rfind('c', 100), 5u);
    EXPECT_EQ(s.find("bc", 2), 4u);
    EXPECT_EQ(s.find("bc", 5), StringSection::npos);
    EXPECT_EQ(s.find("abcabcd", 0), StringSection::npos);
    EXPECT_EQ(s.findFirstOf("xc", 0), 2u);
    EXPECT_EQ(s.findFirstOf("xy", 0), StringSection::npos);
    // Empty text matches at the end position, 6, but not beyond it.
    EXPECT_EQ(s.find("", 6), 6u);
    EXPECT_EQ(s.find("", 7), StringSection::npos);
    EXPECT_EQ(s.find("ca", 0, 2), 2u);
}

TEST(StringSection, SubstrBoundsAndConstructionFromPositions) {
    const std::string text = "abcabc";
    const StringSection s(text, 1, 3);
    EXPECT_EQ(s, "bca");
    EXPECT_EQ(s.substr(1), "ca");
    EXPECT_EQ(s.substr(1, 1), "c");
    EXPECT_EQ(s.substr(0, 99), "bca");
    // A position equal to the length gives an empty section; one more throws.
    EXPECT_TRUE(s.substr(3).empty());
    try {
        s.substr(4);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "StringSection::substr pos out of range");
    }
    EXPECT_EQ(StringSection().rfind('a'), StringSection::npos);
    EXPECT_EQ(*s.at(2), 'a');
}

TEST(StringSection, BytesCompareUnsignedAndZeroMatchesAnySet) {
    // The explicit length keeps the embedded zero, where the string would otherwise stop after two
    // characters.
    const std::string text("a\xff\0b", 4);
    const StringSection s(text, 0);
    EXPECT_EQ(s.find('\xff'), 1u);
    EXPECT_EQ(s.rfind('\xff'), 1u);
    EXPECT_EQ(s.findFirstOf("q"), 2u);
}

TEST(StringSection, RebaseFollowsACopiedBuffer) {
    const std::string original = "Host: example";
    StringSection value(original, 6);
    const std::string copy = original;
    value.rebase(original.data(), copy.data());
    // Both strings hold equal text, so this pointer check is what proves the move.
    EXPECT_EQ(value.begin(), copy.data() + 6);
    EXPECT_EQ(value, "example");
}

}  // namespace
}  // namespace quorvel
