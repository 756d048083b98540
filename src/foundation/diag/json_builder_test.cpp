/*
 * Checks the builder by its exact JSON text where member order and repeats matter, and through jq
 * where only the content does. The tests cover cursors kept across growth, reshaping and the end
 * of their root, the text of each value type, and input that throws. The last one checks the
 * stream output of the media enums, which may differ from the diagnostics text.
 */
#include "foundation/diag/json_builder.h"

#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "foundation/diag/diagnostics_provider.h"
#include "tests/support/jq.h"

namespace quorvel {
namespace {

using testing::runJq;

TEST(JsonBuilder, ChildrenStayValidWhileSiblingsAreAdded) {
    JsonBuilder root;
    JsonBuilder first = root.addNewField("first");
    JsonBuilder list = root.addNewField("list");
    JsonBuilder nested = first.addNewField("nested");
    // Enough siblings to move every member array several times over.
    for (int i = 0; i < 200; ++i) {
        root.addField("sibling", i);
        first.addField("inner", i);
        list.addNewItem().addField("i", i);
    }
    // nested was taken before the loop, when its parents had few members. A cursor holding a
    // pointer would now refer to moved memory; the index path still finds the value.
    nested.addField("deep", true);
    first.addField("late", std::string("yes"));
    const std::string json = root.toString();
    EXPECT_EQ(runJq(json, ".first.nested.deep, .first.late, (.list | length), .list[199].i"),
              "true\n\"yes\"\n200\n199");
    // jq keeps only the last of repeated names; count them with a real parser.
    json::Document parsed;
    parsed.Parse(json.c_str());
    ASSERT_FALSE(parsed.HasParseError());
    // The 200 repeated siblings plus first and list.
    EXPECT_EQ(parsed.MemberCount(), 202u);
}

TEST(JsonBuilder, RepeatedNamesAddMembersAndTheBuilderIsOnTheNewOne) {
    JsonBuilder root;
    root.addField("a", 1).addField("a", 2);
    root.addNewField("child").addField("n", 1);
    root.addNewField("child").addField("n", 2);
    EXPECT_EQ(root.toString(), R"({"a":1,"a":2,"child":{"n":1},"child":{"n":2}})");
    JsonBuilder copied = root.addNewField(std::string("copied"));
    copied.makeArray();
    // jq merges repeated names, so the five members written show as three keys.
    EXPECT_EQ(runJq(root.toString(), "keys_unsorted"), R"(["a","child","copied"])");
}

TEST(JsonBuilder, WritesEachValueType) {
    JsonBuilder root;
    root.addField("int", int32_t{-5});
    // Exceeds the signed 64-bit range, so it comes out right only if stored as unsigned.
    root.addField("u64", UINT64_MAX);
    root.addField("bool", false);
    root.addField("duration", Duration::milliseconds(1500));
    root.addField("negative", -Duration::milliseconds(1));
    diag::addField(root, "time", Time::fromDateTime(2024, 2, 29, 23, 59, 58, 7));
    root.addField("media", mtype::Unknown);
    root.addField("video", mtype::Video);
    root.addField("direction", dir::Backwards);
    // A value without a name is written as its number in a string, unlike an unmapped media type,
    // which throws.
    root.addField("oddDirection", static_cast<dir::Direction>(2));
    root.addField("status", mediastat::NoMediaPresent);
    root.addField("error", streamerror::StreamLimitReached);
    EXPECT_EQ(root.toString(),
              R"({"int":-5,"u64":18446744073709551615,"bool":false,)"
              R"("duration":"00:00:01.500000","negative":"-00:00:00.001000",)"
              R"("time":"2024-02-29 23:59:58.000007","media":"unknown","video":"video",)"
              R"("direction":"backwards","oddDirection":"2","status":"NoMediaPresent",)"
              R"("error":"StreamLimitReached"})");
    EXPECT_EQ(runJq(root.toString(), ".u64 | type"), "\"number\"");
}

TEST(JsonBuilder, BadInputThrowsAndLeavesTheDocumentAsItWas) {
    JsonBuilder root;
    root.addField("kept", 1);
    try {
        root.addField(nullptr, 1);
        FAIL();
    } catch (const JsonError& e) {
        EXPECT_STREQ(e.what(), "JSON check failed: str != 0");
    }
    // The cast selects the C string overload; a bare nullptr could also convert to std::string.
    EXPECT_THROW(root.addNewField(static_cast<const char*>(nullptr)), JsonError);
    try {
        root.addField("media", static_cast<mtype::MediaType>(4));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Enum value not mapped");
    }
    // The failed calls must leave neither a half-added member nor a reshaped root.
    EXPECT_EQ(root.toString(), R"({"kept":1})");
}

TEST(JsonBuilder, ReshapingAValueInvalidatesItsChildrenWithAnError) {
    JsonBuilder root;
    EXPECT_EQ(root.toString(), "null");
    // addNewItem turns the root from an object into an array, which drops x, and the returned
    // cursor points at element 0.
    JsonBuilder item = root.addField("x", 1).addNewItem();
    EXPECT_EQ(root.toString(), "[null]");
    item.addField("y", 2);
    EXPECT_EQ(root.toString(), R"([{"y":2}])");
    root.makeObject();
    // The item's path begins with an array step, but the root is an object now. get throws before
    // anything is written, so the root stays empty.
    EXPECT_THROW(item.addField("z", 3), JsonError);
    EXPECT_EQ(root.toString(), "{}");
}

TEST(JsonBuilder, ChildOutlivesItsRoot) {
    // The optional lets the cursor be declared outside the scope in which its root lives and dies.
    std::optional<JsonBuilder> child;
    {
        JsonBuilder root;
        child = root.addNewField("c");
    }
    child->addField("still", true);
    EXPECT_EQ(child->toString(), R"({"still":true})");
}

TEST(MediaTypes, LogTextDiffersFromDiagnosticsOnlyForUnknown) {
    std::ostringstream out;
    // The unnamed values 4 and 9 print as numbers, and so does Unknown, which diagnostics write as
    // a word.
    out << mtype::Unknown << ' ' << mtype::Audio << ' ' << static_cast<mtype::MediaType>(4) << ' '
        << mtype::H264 << ' ' << static_cast<mtype::CodecType>(9) << ' ' << dir::Forwards << ' '
        << mediastat::Error << ' ' << streamerror::NoError;
    EXPECT_EQ(out.str(), "0 audio 4 h264 9 forwards Error NoError");
}

}  // namespace
}  // namespace quorvel
