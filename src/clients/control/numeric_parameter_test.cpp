/*
 * Tests the number parser alone and then the parameter reader built on it. One table runs each
 * text through three integer types, because the same digits can fit one type and overflow another.
 * The reader tests capture the log to show when a line is written, what it says and how long it
 * may get.
 */
#include "clients/control/numeric_parameter.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace quorvel::ryx {
namespace {

// Expected result per type, nullopt for refused. The 32-bit results are held in 64 bits, so a
// value that was wrongly cut would not match.
struct DecimalCase {
    const char* text;
    std::optional<int64_t> asInt32;
    std::optional<uint64_t> asUint32;
    std::optional<int64_t> asInt64;
};

// The limits are tested from both sides. For int32_t, "2147483648" is one above the maximum and
// refused, but "-2147483648" passes because a negative value may have a magnitude one larger. For
// unsigned types that limit is 0, so "-0" passes and "-5" does not. Only one sign is removed, so
// "--1" fails on the second one, which is not a digit.
const DecimalCase kDecimalCases[] = {
    {"0", 0, 0u, 0},
    {"42", 42, 42u, 42},
    {"+7", 7, 7u, 7},
    {"-5", -5, std::nullopt, -5},
    {"-0", 0, 0u, 0},
    {"007", 7, 7u, 7},
    {"2147483647", 2147483647, 2147483647u, 2147483647},
    {"2147483648", std::nullopt, 2147483648u, 2147483648},
    {"-2147483648", -2147483648LL, std::nullopt, -2147483648LL},
    {"-2147483649", std::nullopt, std::nullopt, -2147483649LL},
    {"4294967295", std::nullopt, 4294967295u, 4294967295LL},
    {"4294967296", std::nullopt, std::nullopt, 4294967296LL},
    {"9223372036854775807", std::nullopt, std::nullopt, INT64_MAX},
    {"-9223372036854775808", std::nullopt, std::nullopt, INT64_MIN},
    {"9223372036854775808", std::nullopt, std::nullopt, std::nullopt},
    {"99999999999999999999999", std::nullopt, std::nullopt, std::nullopt},
    {"", std::nullopt, std::nullopt, std::nullopt},
    {"yes", std::nullopt, std::nullopt, std::nullopt},
    {"+", std::nullopt, std::nullopt, std::nullopt},
    {"-", std::nullopt, std::nullopt, std::nullopt},
    {"--1", std::nullopt, std::nullopt, std::nullopt},
    {"+-1", std::nullopt, std::nullopt, std::nullopt},
    {"12a", std::nullopt, std::nullopt, std::nullopt},
    {"1.5", std::nullopt, std::nullopt, std::nullopt},
    {"1e3", std::nullopt, std::nullopt, std::nullopt},
    {"0x10", std::nullopt, std::nullopt, std::nullopt},
    {" 1", std::nullopt, std::nullopt, std::nullopt},
    {"1 ", std::nullopt, std::nullopt, std::nullopt},
    {"1,000", std::nullopt, std::nullopt, std::nullopt},
};

TEST(ParseDecimal, AcceptsOnlyAWholeSignedDecimalThatFitsTheType) {
    for (const DecimalCase& c : kDecimalCases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        const auto asInt32 = parseDecimal<int32_t>(c.text);
        const auto asUint32 = parseDecimal<uint32_t>(c.text);
        const auto asInt64 = parseDecimal<int64_t>(c.text);
        // Widened to the type of the table column; an empty optional stays empty.
        EXPECT_EQ(asInt32 ? std::optional<int64_t>(*asInt32) : std::nullopt, c.asInt32);
        EXPECT_EQ(asUint32 ? std::optional<uint64_t>(*asUint32) : std::nullopt, c.asUint32);
        EXPECT_EQ(asInt64, c.asInt64);
    }
}

TEST(ParseDecimal, RefusesEmbeddedNulAndTextAfterIt) {
    // The literal is in two pieces because "\02" would be read as a single octal escape. The
    // length 3 is given since a view made from the bare pointer would end at the NUL and parse as
    // 1.
    EXPECT_FALSE(
        parseDecimal<int32_t>(std::string_view("1\0"
                                               "2",
                                               3)));
    EXPECT_FALSE(parseDecimal<int32_t>(std::string_view("1\0", 2)));
}

// Kind 2 and code 100 appear in the log text as "2/100".
ControlMessage messageWith(const std::string& key, const std::string& value) {
    ControlMessage message;
    message.kind = 2;
    message.code = 100;
    message.parameters[key] = value;
    return message;
}

TEST(ReadNumericParameter, AbsentKeyReadsAsZeroWithoutALogLine) {
    testing::LogCapture capture("numericparamtest");
    const Logger logger("numericparamtest");
    // The message does hold a malformed value, but under another key: only the key asked for is
    // parsed.
    const ControlMessage message = messageWith("other", "junk");
    EXPECT_EQ(readNumericParameter<int32_t>(message, "isLive", logger, "(cam/s)"), 0);
    EXPECT_EQ(readNumericParameter<uint32_t>(message, "cookie", logger, "(cam/s)"), 0u);
    EXPECT_TRUE(capture.lines().empty());
}

TEST(ReadNumericParameter, MalformedValueYieldsNothingAndLogsTheKeyOnTheCallersChannel) {
    testing::LogCapture capture("numericparamtest");
    const Logger logger("numericparamtest");
    EXPECT_FALSE(
        readNumericParameter<int32_t>(messageWith("isLive", "yes"), "isLive", logger, "(cam/s)"));
    ASSERT_EQ(capture.lines().size(), 1u);
    const testing::CapturedLine line = capture.lines().front();
    EXPECT_EQ(line.level, log::Notice);
    // Compared in full, so any change to the wording or to the type name has to be made here too.
    EXPECT_EQ(line.text,
              "(cam/s) Dropping control message 2/100: parameter \"isLive\" is not a signed "
              "32-bit integer: \"yes\"");
}

TEST(ReadNumericParameter, LogLineShowsOnlyThePrintableStartOfALongValue) {
    testing::LogCapture capture("numericparamtest");
    const Logger logger("numericparamtest");
    const std::string value = "\x01\n" + std::string(5000, '7') + "x";
    EXPECT_FALSE(
        readNumericParameter<uint32_t>(messageWith("cookie", value), "cookie", logger, ""));
    ASSERT_EQ(capture.lines().size(), 1u);
    const std::string text = capture.lines().front().text;
    // With an empty tag the line must start directly with "Dropping"; rfind from position 0
    // matches only at the start.
    EXPECT_EQ(text.rfind("Dropping control message 2/100: parameter \"cookie\"", 0), 0u) << text;
    EXPECT_NE(text.find("\"??777"), std::string::npos) << text;
    EXPECT_LT(text.size(), 200u);
}

}  // namespace
}  // namespace quorvel::ryx
