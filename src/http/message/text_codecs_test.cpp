/*
 * Checks the text helpers of the HTTP layer against fixed inputs and results: percent encoding,
 * Base64, dates, parameter lists, segments and lexical splitting. Larger sets of cases are tables
 * run through one loop. The helper errorOf turns a thrown BadFormatError into its message, so
 * refusals are compared like ordinary results. The splitting tests pass one view through
 * successive calls, so their expectations depend on the order of the lines.
 */
#include <string>

#include <gtest/gtest.h>

#include "foundation/base/bad_format_error.h"
#include "http/message/base64.h"
#include "http/message/http_date.h"
#include "http/message/lexical.h"
#include "http/message/parameter_list.h"
#include "http/message/percent_encoding.h"
#include "http/message/segments.h"

namespace quorvel {
namespace {

StringSection s(const std::string& text) {
    // The result views `text`, so a temporary string passed here lasts only until the end of the
    // calling expression.
    return StringSection(text, 0);
}

template <typename Call>
std::string errorOf(Call&& call) {
    try {
        call();
    } catch (const BadFormatError& e) {
        return e.what();
    }
    return "no error";
}

TEST(PercentEncoding, EncodesAllButUnreservedAndDecodesStrictly) {
    EXPECT_EQ(percentEncode("a b/c~"), "a%20b%2Fc~");
    // The explicit length keeps the zero byte, at which a string built from the bare literal would
    // end.
    EXPECT_EQ(percentEncode(std::string("\0", 1)), "%00");
    EXPECT_EQ(percentEncode("\xE9-._"), "%E9-._");
    // Decoding accepts lower-case hex digits as well, although encoding writes upper-case ones.
    EXPECT_EQ(percentDecode("a%2fb%2F+"), "a/b/+");
    EXPECT_EQ(percentDecode(percentEncode("\x01\xff x")), "\x01\xff x");
    // Both truncated inputs fail the length check before a digit is examined, hence a different
    // message than for the bad digits below.
    EXPECT_EQ(errorOf([] { percentDecode("abc%"); }),
              "Unexpected end of input in percent-encoded text");
    EXPECT_EQ(errorOf([] { percentDecode("abc%4"); }),
              "Unexpected end of input in percent-encoded text");
    EXPECT_EQ(errorOf([] { percentDecode("%G1"); }), "Bad hex character in percent-encoded text");
    EXPECT_EQ(errorOf([] { percentDecode("%1G"); }), "Bad hex character in percent-encoded text");
}

TEST(Base64, EncodesWithPadding) {
    // Lengths 0 to 4 cover each remainder modulo 3: one byte left over gives two '=', two left
    // over give one. The last case adds a zero byte and bytes above 0x7F.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {std::string("\xff\xfe\xfd\x00", 4), "//79AA=="},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64Encode(std::span<const char>(plain)), encoded);
        // The same bytes passed as unsigned must encode alike, whatever the signedness of char.
        const std::basic_string<unsigned char> bytes(plain.begin(), plain.end());
        EXPECT_EQ(base64Encode(std::span<const unsigned char>(bytes)), encoded);
    }
}

TEST(HttpDate, FormatsRfc1123) {
    EXPECT_EQ(formatHttpDate(Time::fromSeconds(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(formatHttpDate(Time()), "Thu, 01 Jan 1970 00:00:00 GMT");
    // Fractions of a second are cut off, not rounded: 999 ms later still prints second 37.
    EXPECT_EQ(formatHttpDate(Time::fromSeconds(784111777) + Duration::milliseconds(999)),
              "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(HttpDate, ParsesTheUsualFormsAndRefusesTheRest) {
    const Time nov1994 = Time::fromSeconds(784111777);
    // A null `error` means the text must parse to `expected`. 03:49:37 EST and 09:49:37 +0100 are
    // both 08:49:37 GMT, as five hours are added and one is subtracted. Two-digit years split at
    // 70: 69 is read as 2069 and 70 as 1970. The weekday is not matched against the date, since 1
    // January 2000 was a Saturday and the row with "Sun" still parses. Midnight at +0100 on 1
    // January 1970 lies before the epoch and is refused.
    const struct {
        const char* text;
        Time expected;
        const char* error;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", nov1994, nullptr},
        {"Sun, 06 Nov 1994 03:49:37 EST", nov1994, nullptr},
        {"06 Nov 1994 08:49:37 GMT", nov1994, nullptr},
        {"Sun, 06-Nov-1994 09:49:37 +0100", nov1994, nullptr},
        {"Sun, 06-Nov-94 08:49:37 GMT", nov1994, nullptr},
        {"Sun, 06 Nov 1994 08:49:37", nov1994, nullptr},
        {"Wed, 09-Jun-21 10:18:14 GMT", Time::fromSeconds(1623233894), nullptr},
        {"Thu, 01 Jan 1970 00:00:00 GMT", Time(), nullptr},
        {"Fri, 01 Jan 2100 00:00:00 Z", Time::fromSeconds(4102444800), nullptr},
        {"Sun, 01 Jan 00 00:00:00 GMT", Time::fromSeconds(946684800), nullptr},
        {"Sun, 01 Jan 69 00:00:00 GMT", Time::fromSeconds(3124224000), nullptr},
        {"Thu, 01 Jan 70 00:00:00 GMT", Time(), nullptr},
        {"06 nov 1994 08:49:37 GMT", Time(), "Invalid month name"},
        {"Sunday, 06-Nov-94 08:49:37 GMT", Time(), "Badly formatted number field"},
        {"Sun, 06 Nov 1994 08:49:37 +01", Time(), "Invalid time zone string"},
        {"Sun, 06 Nov 1994 08:49:37 CET", Time(), "Invalid time zone string"},
        {"Sun, 06 Nov 1994 08:4x:37 GMT", Time(), "Badly formatted number field"},
        {"Sun, 32 Nov 1994 08:49:37 GMT", Time(), "Badly formatted time string"},
        {"Sun, 06 Nov 1994 24:00:00 GMT", Time(), "Badly formatted time string"},
        {"Sun, 06 Nov 1969 08:49:37 GMT", Time(), "Badly formatted time string"},
        {"Thu, 01 Jan 1970 00:00:00 +0100", Time(), "Badly formatted time string"},
        {"Sun, 06 Nov 99999999999 08:49:37 GMT", Time(), "Badly formatted time string"},
        {"Sun, 06 Nov 1994 08:49:37 GMT", nov1994, nullptr},
        {"abc", Time(), "Badly formatted time string"},
    };
    for (const auto& c : cases) {
        const std::string text = c.text;
        if (c.error == nullptr) {
            EXPECT_EQ(parseHttpDate(s(text)), c.expected) << text;
        } else {
            // In these rows `expected` is a filler and is not looked at.
            EXPECT_EQ(errorOf([&] { parseHttpDate(s(text)); }), c.error) << text;
        }
    }
}

TEST(HttpDate, ReadsZoneOffsets) {
    // Offsets are in minutes east of GMT: "+0130" is 60 + 30 = 90 and "-0800" is -(8 * 60) = -480.
    // An empty zone counts as 0, which matches the date without a zone in the test above.
    const std::pair<std::string, int64_t> cases[] = {
        {"", 0},         {"GMT", 0},    {"UT", 0},     {"Z", 0},      {"+0130", 90},
        {"-0800", -480}, {"EDT", -240}, {"PST", -480}, {"CST", -360}, {"MDT", -360},
    };
    for (const auto& [zone, minutes] : cases) {
        EXPECT_EQ(parseTimeZoneOffset(s(zone)).totalMinutes(), minutes) << zone;
    }
    const std::string badDigits = "+01a0";
    const std::string lowerCase = "gmt";
    // "+01a0" has the shape of a numeric offset and fails at its digits, while "gmt" matches no
    // zone name because case counts.
    EXPECT_EQ(errorOf([&] { parseTimeZoneOffset(s(badDigits)); }), "Badly formatted number field");
    EXPECT_EQ(errorOf([&] { parseTimeZoneOffset(s(lowerCase)); }), "Invalid time zone string");
}

TEST(ParameterList, ReadsItemsAndTellsQuotesApart) {
    // The items put a comma inside quotes, each kind of quote inside the other, and an escaped
    // quote. The apostrophe in y'z stays because the value does not begin with it.
    const std::string text =
        "realm=\"a,b\", nonce=x, opaque='it\"s', qop=\"it's, fine\", "
        "esc=\"q\\\"x\", bare=y'z";
    StringSection rest(text, 0);
    StringSection name;
    std::string value;
    const std::pair<std::string, std::string> expected[] = {
        {"realm", "a,b"},      {"nonce", "x"},  {"opaque", "it\"s"},
        {"qop", "it's, fine"}, {"esc", "q\"x"}, {"bare", "y'z"},
    };
    for (const auto& [n, v] : expected) {
        ASSERT_TRUE(nextParameter(rest, name, value, ',', true)) << n;
        EXPECT_EQ(name, n);
        EXPECT_EQ(value, v);
    }
    // The cursor is empty after the last item, so no '=' is found.
    EXPECT_FALSE(nextParameter(rest, name, value, ',', true));

    const std::string raw = "a=\"1\", stale, b=2";
    StringSection list(raw, 0);
    ASSERT_TRUE(nextParameter(list, name, value, ',', false));
    EXPECT_EQ(value, "\"1\"");
    // "stale" has no '=' before its comma, so reading stops there even though b=2 follows.
    EXPECT_FALSE(nextParameter(list, name, value, ',', false));
    EXPECT_EQ(quoteParameter("a\"b\\c"), "\"a\\\"b\\\\c\"");
}

TEST(Segments, JoinsAndComparesSegmentWise) {
    EXPECT_EQ(joinWithSeparator(s("a/"), s("/b"), '/'), "a/b");
    EXPECT_EQ(joinWithSeparator(s("a"), s("b"), '/'), "a/b");
    EXPECT_EQ(joinWithSeparator(s(""), s("b"), '/'), "b");
    EXPECT_EQ(joinWithSeparator(s("a"), s(""), '/'), "a");
    EXPECT_EQ(appendRelativePath(s("a"), s("b"), '/'), "a/b");
    // A path that starts with the separator replaces the base, whereas joinWithSeparator makes
    // "a/b" of the same arguments.
    EXPECT_EQ(appendRelativePath(s("a/"), s("/b"), '/'), "/b");
    EXPECT_EQ(appendRelativePath(s(""), s("b"), '/'), "b");
    EXPECT_EQ(appendRelativePath(s("a"), s(""), '/'), "a");

    // An empty `part` has no segments and matches both ways. In "/a//b/" the doubled and trailing
    // slashes do not count, so "a/b" is both its prefix and its suffix.
    const struct {
        const char* text;
        const char* part;
        bool prefix;
        bool suffix;
    } cases[] = {
        {"/a/b/c", "/a/b", true, false}, {"/ab", "/a", false, false},
        {"/a//b/", "a/b", true, true},   {"/a", "", true, true},
        {"", "/a", false, false},        {"a.b.c", ".b.c", false, true},
        {"xb.c", "b.c", false, false},   {"b.c", "a.b.c", false, false},
    };
    for (const auto& c : cases) {
        const std::string text = c.text;
        const std::string part = c.part;
        // The prefix test splits at '/' even for dotted rows, so "a.b.c" is one segment there and
        // lacks the prefix ".b.c".
        EXPECT_EQ(hasSegmentPrefix(s(text), s(part), '/'), c.prefix) << text << " " << part;
        const char separator = text.find('.') != std::string::npos ? '.' : '/';
        EXPECT_EQ(hasSegmentSuffix(s(text), s(part), separator), c.suffix) << text << " " << part;
    }
    // Only the last two of the three segments are compared, and they differ from the suffix in
    // case alone.
    EXPECT_FALSE(hasSegmentSuffix(s("w.B.c"), s("b.C"), '.'));
    EXPECT_TRUE(hasSegmentSuffix(s("w.B.c"), s("b.C"), '.', SegmentCase::IgnoreAscii));
}

TEST(Lexical, SplitsAtCharactersDelimitersAndLineBreaks) {
    const std::string text = " a ; b;c";
    StringSection rest(text, 0);
    EXPECT_EQ(splitAtChar(rest, ';', true), "a");
    // With the flag set, the space after the separator is gone from the rest too.
    EXPECT_EQ(rest, "b;c");
    EXPECT_EQ(splitAtChar(rest, ';', false), "b");
    // Without a further separator the whole rest is returned and the cursor ends up empty.
    EXPECT_EQ(splitAtChar(rest, ';', false), "c");
    EXPECT_TRUE(rest.empty());

    const std::string words = "1-2 3==4";
    StringSection w(words, 0);
    EXPECT_EQ(splitAtDelimiter(w, " -", false, false), "1");
    EXPECT_EQ(splitAtDelimiter(w, " -", false, false), "2");
    // Here both '=' of "3==4" are consumed by one call, while the calls above stop at a single
    // space or '-'.
    EXPECT_EQ(splitAtDelimiter(w, "==", false, true), "3");
    EXPECT_EQ(w, "4");

    // The length of 10 keeps the zero byte, which counts as content: the second piece is 'b', the
    // zero byte and 'c'. The blank line between the pieces yields no piece of its own.
    const std::string lines = std::string("a\r\n\r\nb\0c\nd", 10);
    StringSection l(lines, 0);
    EXPECT_EQ(splitAtAnyOf(l, false), "a");
    EXPECT_EQ(splitAtAnyOf(l, false).length(), 3u);
    EXPECT_EQ(splitAtAnyOf(l, false), "d");

    // Starts at a value that none of the calls below should leave, so a call that did not set it
    // would show.
    uint64_t terminator = 9;
    EXPECT_EQ(findLineEnd(s("ab\r\n"), terminator), 2);
    EXPECT_EQ(terminator, 2u);
    EXPECT_EQ(findLineEnd(s("ab\n"), terminator), 2);
    EXPECT_EQ(terminator, 1u);
    // A lone '\r' at the end is not a line end: the result is -1 and the terminator length is 0.
    EXPECT_EQ(findLineEnd(s("ab\r"), terminator), -1);
    EXPECT_EQ(terminator, 0u);
    EXPECT_TRUE(equalsIgnoreCase(s("Content-LENGTH"), "content-length"));
    EXPECT_FALSE(equalsIgnoreCase(s("Content-Lengt"), "content-length"));
}

}  // namespace
}  // namespace quorvel
