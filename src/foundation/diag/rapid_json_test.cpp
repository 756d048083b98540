/*
 * Runs RapidJSON on the replacement parse stack with texts that are short, empty, broken, deeply
 * nested and wide, then through a writer and back. The cases cover the first push, growth, reuse
 * after failed parses, moving and swapping.
 */
#include "foundation/diag/rapid_json.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(RapidJsonStackTest, ParsesShortEmptyAndDeepTextsAndGrowsPastItsFirstBlock) {
    struct Case {
        std::string text;
        bool parses;
        size_t arrayLength;
    };
    // 5,000 nested arrays make depth the load; the outermost has one element, hence the expected
    // length of 1.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    // 3,000 strings of 40 letters make the element count the load; the letter depends on the
    // index, so a misplaced element shows.
    std::string wide = "[";
    for (int i = 0; i < 3000; ++i) {
        wide += (i ? ",\"" : "\"") + std::string(40, static_cast<char>('a' + i % 26)) + "\"";
    }
    wide += "]";
    const Case cases[] = {
        {"", false, 0},   {" ", false, 0},     {"1", true, 0},       {"[", false, 0},
        {"[]", true, 0},  {"\"\"", true, 0},   {"[1,2]", true, 2},   {"{\"a\":", false, 0},
        {deep, true, 1},  {wide, true, 3000},  {"[1] x", false, 0},
    };
    // One document for every text: each parse starts from the stack the last one
    // left behind.
    json::Allocator allocator(1024);
    // A first block of 16 bytes forces the larger texts to expand the stack.
    json::Document document(&allocator, 16);
    for (const Case& c : cases) {
        // The recursive and the iterative parser must agree on every text.
        for (const bool iterative : {false, true}) {
            if (iterative) {
                document.Parse<rapidjson::kParseIterativeFlag>(c.text.data(), c.text.size());
            } else {
                document.Parse(c.text.data(), c.text.size());
            }
            EXPECT_EQ(!document.HasParseError(), c.parses) << c.text.substr(0, 20);
            if (c.parses && document.IsArray()) {
                EXPECT_EQ(document.Size(), c.arrayLength) << c.text.substr(0, 20);
            }
        }
    }
    document.Parse(wide.data(), wide.size());
    ASSERT_TRUE(document.IsArray());
    // 2999 % 26 is 9, so the last string consists of the letter 'j'.
    EXPECT_EQ(std::string(document[2999].GetString()), std::string(40, 'a' + 2999 % 26));
}

TEST(RapidJsonStackTest, WriterOutputRoundTripsThroughTheStackBuffer) {
    json::StringBuffer buffer;
    json::Writer<json::StringBuffer> writer(buffer);
    writer.StartArray();
    for (int i = 0; i < 500; ++i) {
        writer.StartObject();
        writer.Key("n");
        writer.Int(i);
        writer.EndObject();
    }
    writer.EndArray();
    json::Document document;
    document.Parse(buffer.GetString(), buffer.GetSize());
    ASSERT_TRUE(document.IsArray());
    ASSERT_EQ(document.Size(), 500u);
    EXPECT_EQ(document[499]["n"].GetInt(), 499);

    // The moved-to document must own the values and the stack. After the swap each document must
    // hold what the other had: 500 objects and the single true.
    json::Document moved(std::move(document));
    EXPECT_EQ(moved[0]["n"].GetInt(), 0);
    json::Document other;
    other.Parse("[true]");
    other.Swap(moved);
    EXPECT_EQ(other.Size(), 500u);
    EXPECT_TRUE(moved[0].GetBool());
}

}  // namespace
}  // namespace quorvel
