/*
 * Pins the behaviour of the URL functions with tables and single checks: one test cuts a text into
 * its parts, one resolves references against a base, one builds and extends URLs, and one checks
 * the form meant for logs. The hosts and schemes are one-letter placeholders, since these
 * functions work on text alone and no connection is made. Expected values are whole strings, so a
 * stray slash, separator or query shows up as a mismatch.
 */
#include "http/message/uri.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// A literal passed here becomes a temporary std::string that ends with the full expression, so
// each result is used inside the statement that makes it.
StringSection s(const std::string& text) {
    return StringSection(text, 0);
}

TEST(Uri, SplitsIntoPositionalParts) {
    const struct {
        const char* url;
        const char* scheme;
        const char* authority;
        const char* host;
        const char* hostPort;
        const char* userInfo;
        const char* path;
        const char* query;
        const char* pathAndQuery;
    } cases[] = {
        {"s://h:8080/a/b?x=1", "s", "h:8080", "h", "h:8080", "", "/a/b", "x=1", "/a/b?x=1"},
        {"h:8080/a", "h", "", "", "", "", "", "", ""},
        {"s://h", "s", "h", "h", "h", "", "", "", ""},
        {"s://u:p@h:80/a", "s", "u:p@h:80", "h", "h:80", "u:p", "/a", "", "/a"},
        {"s://u:p@q@h/a", "s", "u:p@q@h", "h", "h", "u:p@q", "/a", "", "/a"},
        {"s://u@[::1]:8080/a", "s", "u@[::1]:8080", "[::1]", "[::1]:8080", "u", "/a", "", "/a"},
        {"s://[::1]/", "s", "[::1]", "[::1]", "[::1]", "", "/", "", "/"},
        {"s://h?x=1", "s", "h", "h", "h", "", "", "x=1", ""},
        {"no-scheme", "", "", "", "", "", "", "", ""},
        {"", "", "", "", "", "", "", "", ""},
    };
    for (const auto& c : cases) {
        const Uri uri(c.url);
        EXPECT_EQ(uri.toString(), c.url);
        EXPECT_EQ(uri.scheme(), c.scheme) << c.url;
        EXPECT_EQ(uri.authority(), c.authority) << c.url;
        EXPECT_EQ(uri.host(), c.host) << c.url;
        EXPECT_EQ(uri.hostPort(), c.hostPort) << c.url;
        EXPECT_EQ(uri.userInfo(), c.userInfo) << c.url;
        EXPECT_EQ(uri.path(), c.path) << c.url;
        EXPECT_EQ(uri.query(), c.query) << c.url;
        EXPECT_EQ(uri.pathAndQuery(), c.pathAndQuery) << c.url;
    }
}

// A relative "c" replaces what follows the last '/' of the base path, so "/a/b?x=1" becomes
// "/a/c". "c:d/e" counts as absolute, while "1c:d" does not, as a scheme cannot start with a
// digit, and neither does "./c:d", where a '/' comes before the ':'. An empty reference gives the
// base back whole, query included.
TEST(Uri, ResolvesReferences) {
    const struct {
        const char* base;
        const char* reference;
        const char* expected;
    } cases[] = {
        {"s://h/a/b?x=1", "c", "s://h/a/c"},
        {"s://h/a/b?x=1", "/c", "s://h/c"},
        {"s://h/a/b?x=1", "//g/c", "s://g/c"},
        {"s://h/a/b?x=1", "t://g", "t://g"},
        {"s://h/a/b?x=1", "/a:b", "s://h/a:b"},
        {"s://h/a/b?x=1", "c:d/e", "c:d/e"},
        {"s://h/a/b?x=1", "./c:d", "s://h/a/./c:d"},
        {"s://h/a/b?x=1", "1c:d", "s://h/a/1c:d"},
        {"s://h/a/b?x=1", "", "s://h/a/b?x=1"},
        {"s://h", "c", "s://h/c"},
        {"s://h/", "../c", "s://h/../c"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolveUrl(c.base, s(c.reference)), c.expected) << c.base << " + " << c.reference;
    }
}

TEST(Uri, BuildsUrls) {
    EXPECT_EQ(makeUrl(s("s"), s("h"), s("")), "s://h/");
    EXPECT_EQ(makeUrl(s("s"), s("h"), s("x")), "s://h/x");
    EXPECT_EQ(makeUrl(s("s"), s("h"), s("/x")), "s://h/x");
    // Parameters are added, not merged: the URL's own a=1 stays beside the new a=3. The std::map
    // puts "a" before "b" whatever order the initialiser has.
    EXPECT_EQ(appendQueryParameters(s("s://h/p?a=1"), {{"b", "2"}, {"a", "3"}}),
              "s://h/p?a=1&a=3&b=2");
    EXPECT_EQ(appendQueryParameters(s("s://h/p"), {{"b", "2"}, {"a", "3"}}), "s://h/p?a=3&b=2");
    EXPECT_EQ(appendUrlPath("s://h/", s("/x")), "s://h/x");
    EXPECT_EQ(appendUrlPath("s://h", s("x")), "s://h/x");
    EXPECT_EQ(appendUrlPath("", s("x")), "");
    EXPECT_EQ(appendUrlPath("s://h/", s("")), "s://h/");
    EXPECT_EQ(replaceUrlScheme("s://h/x", s("t")), "t://h/x");
    EXPECT_EQ(replaceUrlScheme("hx", s("t")), "hx");
}

// The first '=' ends a name, so "a=b=c" becomes "a=", while a bare "x" gains no '='. Masking must
// also work on text without a scheme, as in the last row.
TEST(Uri, LoggableFormDropsUserInfoAndQueryValues) {
    const std::pair<const char*, const char*> cases[] = {
        {"s://user:pw@h:80/p?token=abc&x&y=", "s://h:80/p?token=&x&y="},
        {"s://h/p", "s://h/p"},
        {"s://u:p@h?k=v", "s://h?k="},
        {"s://h/p?a=b=c", "s://h/p?a="},
        {"plain?x=1", "plain?x="},
    };
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(loggableUrl(url), expected) << url;
    }
}

}  // namespace
}  // namespace quorvel
