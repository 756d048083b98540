#include "http/message/message_headers.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/base/bad_format_error.h"
#include "http/message/http_constants.h"
#include "http/message/lexical.h"

namespace quorvel {
namespace {

StringSection s(const char* text) {
    return StringSection(text, text + std::char_traits<char>::length(text));
}

MessageHeaders parse(const std::string& text, bool isResponse) {
    return MessageHeaders(text.data(), text.size(), isResponse);
}

std::vector<std::pair<std::string, std::string>> fieldsOf(const MessageHeaders& headers) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& field : headers) {
        out.emplace_back(field.name().str(), field.value().str());
    }
    return out;
}

struct HeadCase {
    const char* name;
    std::string text;
    bool isResponse;
    bool valid;
    int status;
    size_t fieldCount;
    uint64_t size;
};

TEST(MessageHeaders, ParsesReceivedHeads) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
    const std::string okLf = "HTTP/1.1 200 OK\nContent-Length: 5\n\n";
    const HeadCase cases[] = {
        {"crlf", ok, true, true, 200, 1, ok.size()},
        {"bare LF gets a CR LF closing line", okLf, true, true, 200, 1, okLf.size() + 1},
        {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", true, false, 0, 0, 0},
        {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", true, false, 0, 0, 0},
        {"letter in status", "HTTP/1.1 2x0 OK\r\n\r\n", true, false, 0, 0, 0},
        {"code without reason", "HTTP/1.1 204\r\n\r\n", true, true, 204, 0, 16},
        {"no version", " 200 OK\r\n\r\n", true, false, 0, 0, 0},
        {"no line end", "HTTP/1.1 200 OK", true, false, 0, 0, 0},
        {"empty", "", true, false, 0, 0, 0},
        {"ends after last field", "HTTP/1.1 200 OK\r\nA: b\r\n", true, true, 200, 1, 25},
        {"byte after empty line", ok + "x", true, false, 0, 0, 0},
        {"second empty line", ok + "\r\n", true, false, 0, 0, 0},
        {"field line without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", true, false, 0, 0, 0},
        {"first field line folded", "HTTP/1.1 200 OK\r\n folded\r\n\r\n", true, false, 0, 0, 0},
        {"continuation accepted", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", true, true, 200, 1, 29},
        {"bare CR in a field", "HTTP/1.1 200 OK\r\nA\rB: c\r\n\r\n", true, false, 0, 0, 0},
        {"bare CR in the status line", "HTTP/1.1 200 O\rK\r\n\r\n", true, false, 0, 0, 0},
        {"field line without end", "HTTP/1.1 200 OK\r\nA: b", true, false, 0, 0, 0},
        {"request", "GET /a?b=c HTTP/1.1\r\nHost: h\r\n\r\n", false, true, 0, 1, 32},
        {"fourth word in request line", "GET / HTTP/1.1 x\r\n\r\n", false, false, 0, 0, 0},
        {"request without version", "GET /\r\n\r\n", false, false, 0, 0, 0},
        {"request without target", "GET\r\n\r\n", false, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const MessageHeaders headers = parse(c.text, c.isResponse);
        EXPECT_EQ(headers.isValid(), c.valid) << c.name;
        if (!c.valid) {
            EXPECT_EQ(headers.size(), 0u) << c.name;
            EXPECT_TRUE(headers.begin() == headers.end()) << c.name;
            continue;
        }
        EXPECT_EQ(headers.status(), c.status) << c.name;
        EXPECT_EQ(fieldsOf(headers).size(), c.fieldCount) << c.name;
        EXPECT_EQ(headers.size(), c.size) << c.name;
        const std::string bytes(headers.data(), headers.size());
        EXPECT_TRUE(bytes.ends_with("\r\n\r\n") || bytes.ends_with("\n\r\n")) << c.name;
    }
}

TEST(MessageHeaders, GivesStartLinePartsAsSections) {
    const auto response = parse("HTTP/1.1 404 Not Found Here\r\n\r\n", true);
    EXPECT_EQ(response.version(), "HTTP/1.1");
    EXPECT_EQ(response.reason(), "Not Found Here");
    EXPECT_EQ(response.status(), 404);
    EXPECT_TRUE(response.method().empty());

    const auto request = parse("GET /a?b=c HTTP/1.1\r\n\r\n", false);
    EXPECT_EQ(request.method(), "GET");
    EXPECT_EQ(request.target(), "/a?b=c");
    EXPECT_EQ(request.targetPath(), "/a");
    EXPECT_EQ(request.targetQuery(), "b=c");
    EXPECT_EQ(request.status(), 0);
    const auto plain = parse("GET /a HTTP/1.1\r\n\r\n", false);
    EXPECT_EQ(plain.targetPath(), "/a");
    EXPECT_TRUE(plain.targetQuery().empty());
}

TEST(MessageHeaders, RefusesRequestsWithTwoBodyFramings) {
    const struct {
        const char* fields;
        bool valid;
    } cases[] = {
        {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", false},
        {"transfer-encoding: chunked\r\ncontent-length: 5\r\n", false},
        {"Content-Length: 5\r\nContent-Length: 6\r\n", false},
        {"Content-Length: 5\r\nContent-Length: 5\r\n", true},
        {"Content-Length: 5\r\n", true},
        {"Transfer-Encoding: chunked\r\n", true},
    };
    for (const auto& c : cases) {
        const std::string head = std::string("POST / HTTP/1.1\r\n") + c.fields + "\r\n";
        EXPECT_EQ(parse(head, false).isValid(), c.valid) << c.fields;
    }
}

TEST(MessageHeaders, IteratesFieldsAndFoldsContinuationLines) {
    const auto headers = parse(
        "HTTP/1.1 200 OK\r\nA :  one \r\nB: two\r\n  more\r\n\tand: more\r\nC:\r\n\r\n", true);
    ASSERT_TRUE(headers.isValid());
    const auto fields = fieldsOf(headers);
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{"A", "one"}));
    EXPECT_EQ(fields[1].second, "two\r\n  more\r\n\tand: more");
    EXPECT_EQ(fields[2], (std::pair<std::string, std::string>{"C", ""}));

    auto [first, last] = headers.fields();
    int count = 0;
    for (; first != last; ++first) {
        ++count;
    }
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(first == headers.end());
}

TEST(MessageHeaders, FindsFieldsIgnoringCaseButNotByPrefix) {
    const auto headers = parse("HTTP/1.1 200 OK\r\nContent-Length: 12\r\nX: 1\r\n\r\n", true);
    EXPECT_EQ(headers.find("content-length").value(), "12");
    EXPECT_TRUE(headers.find("Content") == headers.end());
    EXPECT_TRUE(headers.find("Content-Length-X") == headers.end());
    EXPECT_EQ(headers.contentLength(), 12u);
    EXPECT_EQ(parse("HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", true).contentLength(), 0u);
    EXPECT_EQ(parse("HTTP/1.1 200 OK\r\n\r\n", true).contentLength(), 0u);
    try {
        parse("HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n\r\n", true).contentLength();
        FAIL();
    } catch (const BadFormatError& e) {
        EXPECT_STREQ(e.what(), "Badly formatted number field");
    }
    EXPECT_THROW(parse("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", true)
                     .contentLength(),
                 BadFormatError);
}

// find walks the head by names alone; it must land where iterating would.
TEST(MessageHeaders, FindLandsOnTheFieldIterationMeetsFirst) {
    const char* const heads[] = {
        "HTTP/1.1 200 OK\r\nA :  one \r\nB: two\r\n  more\r\n\tB: folded\r\nb: three\r\nC:\r\n\r\n",
        "HTTP/1.1 200 OK\nHost: x\nA: 1\n b: not a field\nB: 2\n\n",
        "GET / HTTP/1.1\r\n  Host  : spaced\r\nhost: second\r\nHostile: no\r\n\r\n",
        "HTTP/1.1 204 No Content\r\n\r\n",
        "HTTP/1.1 200 OK\r\nA: b\r\n",
    };
    const char* const names[] = {"A",    "a",       "B",   "b", "C", "Host",
                                 "HOST", "Hostile", "Hos", "Z", ""};
    for (const char* text : heads) {
        const auto headers = parse(text, std::string_view(text).starts_with("HTTP"));
        ASSERT_TRUE(headers.isValid()) << text;
        for (const char* name : names) {
            auto expected = headers.begin();
            while (expected != headers.end() && !equalsIgnoreCase(expected.name(), name)) {
                ++expected;
            }
            const auto found = headers.find(name);
            ASSERT_TRUE(found == expected) << text << " / " << name;
            EXPECT_EQ(found.name().view(), expected.name().view()) << text << " / " << name;
            EXPECT_EQ(found.value().view(), expected.value().view()) << text << " / " << name;
            EXPECT_EQ(found.rest().view(), expected.rest().view()) << text << " / " << name;
        }
    }
    EXPECT_TRUE(MessageHeaders().find("A") == MessageHeaders().end());
}

TEST(MessageHeaders, DecidesWhetherABodyFollows) {
    const struct {
        const char* head;
        bool isResponse;
        const char* method;
        bool expected;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true, "HEAD", false},
        {"HTTP/1.1 204 No Content\r\n\r\n", true, "GET", false},
        {"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", true, "GET", false},
        {"HTTP/1.1 101 Switching Protocols\r\n\r\n", true, "GET", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, "GET", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true, "GET", true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n", true, "GET", true},
        {"HTTP/1.1 200 OK\r\n\r\n", true, "GET", true},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: ChUnKeD\r\n\r\n", false, "", true},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n", false, "", true},
        {"POST / HTTP/1.1\r\n\r\n", false, "", false},
    };
    for (const auto& c : cases) {
        const auto headers = parse(c.head, c.isResponse);
        ASSERT_TRUE(headers.isValid()) << c.head;
        EXPECT_EQ(headers.expectsBody(StringSection(c.method, c.method + strlen(c.method))),
                  c.expected)
            << c.head << " / " << c.method;
    }
}

TEST(MessageHeaders, TellsConnectionUpgrade) {
    EXPECT_TRUE(parse("HTTP/1.1 101 S\r\nConnection: keep-alive, Upgrade\r\n\r\n", true)
                    .isConnectionUpgrade());
    EXPECT_FALSE(
        parse("HTTP/1.1 101 S\r\nConnection: keep-alive\r\n\r\n", true).isConnectionUpgrade());
    EXPECT_FALSE(
        parse("HTTP/1.1 101 S\r\nConnection: upgraded\r\n\r\n", true).isConnectionUpgrade());
}

TEST(MessageHeaders, BuildsRequestsAndResponses) {
    MessageHeaders request(s("GET"), s("/x"), s(httpversion::Http11));
    request.addField(s(httpheader::Host), s("h"));
    request.addNumberField(s(httpheader::ContentLength), 18446744073709551615ull);
    EXPECT_EQ(std::string(request.data(), request.size()),
              "GET /x HTTP/1.1\r\nHost: h\r\nContent-Length: 18446744073709551615\r\n\r\n");
    EXPECT_EQ(request.method(), "GET");
    EXPECT_EQ(request.target(), "/x");

    MessageHeaders response(httpstatus::Ok.code, s(httpstatus::Ok.reason), s(httpversion::Http11));
    EXPECT_EQ(std::string(response.data(), response.size()), "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(response.capacity(), 512u);
    MessageHeaders noReason(200, s(""), s(httpversion::Http11));
    EXPECT_EQ(std::string(noReason.data(), noReason.size()), "HTTP/1.1 200 \r\n\r\n");

    const std::string longReason(500, 'r');
    MessageHeaders tooLong(200, StringSection(longReason, 0), s(httpversion::Http11));
    EXPECT_FALSE(tooLong.isValid());
    try {
        tooLong.addField(s("A"), s("b"));
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Can't add a field to invalid MessageHeaders");
    }
}

TEST(MessageHeaders, RefusesLineBreaksWhenBuilding) {
    MessageHeaders request(s("GET"), s("/"), s(httpversion::Http11));
    const char* bad[] = {"a\r\nInjected: 1", "a\nb", "a\rb"};
    for (const char* text : bad) {
        EXPECT_THROW(request.addField(s("X"), s(text)), std::invalid_argument) << text;
        EXPECT_THROW(request.addField(s(text), s("v")), std::invalid_argument) << text;
        EXPECT_THROW(MessageHeaders(s("GET"), s(text), s(httpversion::Http11)),
                     std::invalid_argument);
        EXPECT_THROW(MessageHeaders(200, s(text), s(httpversion::Http11)), std::invalid_argument);
    }
    EXPECT_EQ(std::string(request.data(), request.size()), "GET / HTTP/1.1\r\n\r\n");
}

TEST(MessageHeaders, GrowsInSlackStepsAndKeepsSectionsAcrossCopies) {
    MessageHeaders request(s("GET"), s("/path"), s(httpversion::Http11));
    const uint64_t initial = request.capacity();
    const std::string big(1500, 'v');
    request.addField(s("Big"), StringSection(big, 0));
    EXPECT_EQ(request.capacity(), initial + 2 * 512);
    EXPECT_EQ(request.target(), "/path");
    EXPECT_EQ(request.find("big").value().length(), 1500u);

    MessageHeaders copy(request);
    request.clear();
    EXPECT_FALSE(request.isValid());
    EXPECT_EQ(copy.method(), "GET");
    EXPECT_EQ(copy.version(), "HTTP/1.1");
    MessageHeaders assigned;
    assigned = copy;
    MessageHeaders moved(std::move(copy));
    EXPECT_EQ(assigned.target(), "/path");
    EXPECT_EQ(moved.target(), "/path");
    EXPECT_NE(assigned.target().begin(), moved.target().begin());
}

TEST(MessageHeaders, RemovesTheFirstMatchingFieldWithItsContinuation) {
    auto headers = parse("HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n 3\r\nB: 4\r\nC: 5\r\n\r\n", true);
    headers.removeField("b");
    EXPECT_EQ(std::string(headers.data(), headers.size()),
              "HTTP/1.1 200 OK\r\nA: 1\r\nB: 4\r\nC: 5\r\n\r\n");
    headers.removeField("A");
    headers.removeField("missing");
    EXPECT_EQ(std::string(headers.data(), headers.size()),
              "HTTP/1.1 200 OK\r\nB: 4\r\nC: 5\r\n\r\n");
    headers.addField(s("D"), s("6"));
    EXPECT_EQ(fieldsOf(headers).size(), 3u);
}

TEST(MessageHeaders, CopiesFieldsWithFoldedValuesUnfolded) {
    const auto source =
        parse("HTTP/1.1 200 OK\r\nA: 1\r\nB: two\r\n   lines\r\n\tthree\r\n\r\n", true);
    MessageHeaders target(s("GET"), s("/"), s(httpversion::Http11));
    source.copyFieldsTo(target);
    EXPECT_EQ(std::string(target.data(), target.size()),
              "GET / HTTP/1.1\r\nA: 1\r\nB: two lines three\r\n\r\n");
}

TEST(MessageHeaders, FindsHostAndCookieValues) {
    const auto request = parse(
        "GET / HTTP/1.1\r\nHost: h\r\ncookie: a=1; Sid = x=y ; b=2\r\nCookie: c=3\r\n\r\n", false);
    EXPECT_EQ(requestHost(request), "h");
    StringSection value;
    EXPECT_TRUE(findCookieValue(request, "Sid", value));
    EXPECT_EQ(value, "x=y");
    EXPECT_TRUE(findCookieValue(request, "c", value));
    EXPECT_EQ(value, "3");
    EXPECT_FALSE(findCookieValue(request, "sid", value));
    const auto forwarded = parse("GET / HTTP/1.1\r\nHost: h\r\nX-Forwarded-Host: f\r\n\r\n", false);
    EXPECT_EQ(requestHost(forwarded), "f");
    EXPECT_TRUE(isSuccessStatus(299));
    EXPECT_FALSE(isSuccessStatus(300));
}

}  // namespace
}  // namespace quorvel
