#include "http/cookies/memory_cookie_store.h"

#include <cstring>

#include <gtest/gtest.h>

#include "foundation/base/time_provider.h"
#include "http/cookies/cookie_domain.h"
#include "http/message/http_constants.h"
#include "http/message/message_headers.h"
#include "tests/support/log_capture.h"

namespace quorvel {
namespace {

class FixedTimeProvider : public TimeProvider {
public:
    Time now() override { return current; }
    SteadyTime steadyNow() override { return SteadyTime(); }
    Time current = Time::fromSeconds(1'600'000'000);
};

StringSection s(const char* text) {
    return StringSection(text, text + std::strlen(text));
}

struct CookieFixture : ::testing::Test {
    std::shared_ptr<FixedTimeProvider> clock = std::make_shared<FixedTimeProvider>();
    MemoryCookieStore store{clock};

    void receive(const std::string& url, std::initializer_list<const char*> setCookies) {
        MessageHeaders response(200, s("OK"), s(httpversion::Http11));
        for (const char* value : setCookies) {
            response.addField(s(httpheader::SetCookie), s(value));
        }
        store.storeCookies(url, response);
    }

    std::string cookiesFor(const std::string& url, bool secure = false) {
        MessageHeaders request(s("GET"), s("/"), s(httpversion::Http11));
        store.addCookies(url, request, secure);
        const auto field = request.find(httpheader::Cookie);
        return field == request.end() ? "(none)" : field.value().str();
    }
};

TEST_F(CookieFixture, MatchesByPathAndKeepsFirstStoredOrder) {
    receive("http://w.b.c/x/y", {"a=1", "b=2; Path=/x/y"});
    EXPECT_EQ(cookiesFor("http://w.b.c/x/y/z"), "a=1; b=2");
    EXPECT_EQ(cookiesFor("http://w.b.c/x/q"), "a=1") << "default path is the directory /x";
    EXPECT_EQ(cookiesFor("http://w.b.c/"), "(none)");
    EXPECT_EQ(cookiesFor("http://w.b.c/xy"), "(none)");
    receive("http://w.b.c/x/y", {"a=3"});
    EXPECT_EQ(cookiesFor("http://w.b.c/x/y/z"), "a=3; b=2");
    receive("http://w.b.c/top", {"t=1"});
    EXPECT_EQ(cookiesFor("http://w.b.c/other"), "t=1") << "a top-level page's default path is /";
}

TEST_F(CookieFixture, DeletesAndExpires) {
    receive("http://w.b.c/", {"a=1", "b=2", "c=3", "d=4", "e=5"});
    receive("http://w.b.c/", {"a=", "b=x; Max-Age=0", "c=x; Expires=Thu, 01 Jan 1970 00:00:00 GMT",
                              "d=x; Max-Age=10"});
    EXPECT_EQ(cookiesFor("http://w.b.c/"), "a=1; d=x; e=5");
    clock->current += Duration::seconds(10);
    EXPECT_EQ(cookiesFor("http://w.b.c/"), "a=1; e=5");
    receive("http://w.b.c/", {"f=1; Expires=Wed, 09-Jun-2100 10:18:14 GMT; Max-Age=1"});
    clock->current += Duration::seconds(1);
    EXPECT_EQ(cookiesFor("http://w.b.c/"), "a=1; e=5") << "the later of Expires and Max-Age wins";
}

TEST_F(CookieFixture, IgnoresMalformedExpiryAttributesOnly) {
    receive("http://w.b.c/", {"a=1; Max-Age=1x", "b=2; Expires=tomorrow",
                              "c=3; Max-Age=99999999999999", "d=4; Max-Age=-1"});
    EXPECT_EQ(cookiesFor("http://w.b.c/"), "a=1; b=2; c=3; d=4");
    clock->current += Duration::days(365);
    EXPECT_EQ(cookiesFor("http://w.b.c/"), "a=1; b=2; c=3; d=4");
}

TEST_F(CookieFixture, ChecksDomainsIgnoringCase) {
    testing::LogCapture capture("cookiestore");
    receive("http://w.b.c/", {"o=1; Domain=o.c"});
    EXPECT_TRUE(capture.contains("Attempt to set cookie on domain o.c from URL http://w.b.c/"));
    receive("http://W.B.C/", {"d=1; Domain=.b.c"});
    receive("http://w.b.c/", {"e=2; Domain=B.c"});
    EXPECT_EQ(cookiesFor("http://b.c/"), "d=1; e=2");
    EXPECT_EQ(cookiesFor("http://deep.W.b.C/"), "d=1; e=2");
    EXPECT_EQ(cookiesFor("http://xb.c/"), "(none)");
    receive("http://w.b.c/", {"h=1"});
    EXPECT_EQ(cookiesFor("http://W.b.c/"), "d=1; e=2; h=1");
    EXPECT_EQ(cookiesFor("http://v.b.c/"), "d=1; e=2");
}

TEST_F(CookieFixture, HostsThatCannotHoldCookies) {
    testing::LogCapture capture("cookiestore");
    receive("http://localhost/", {"a=1"});
    EXPECT_TRUE(capture.contains("Failed to parse domain localhost"));
    EXPECT_EQ(cookiesFor("http://localhost/"), "(none)");
    receive("http://bad_host.b.c/", {"a=1"});
    EXPECT_EQ(cookiesFor("http://bad_host.b.c/"), "(none)");
    receive("http://192.168.1.10:8080/", {"ip=1"});
    EXPECT_EQ(cookiesFor("http://192.168.1.10/"), "ip=1");
    EXPECT_EQ(cookiesFor("http://192.168.1.11/"), "(none)");
    receive("http://[::1]:8080/", {"v6=1"});
    EXPECT_EQ(cookiesFor("http://[::1]/"), "v6=1");
    receive("http://user:pw@u.b.c/", {"u=1"});
    EXPECT_EQ(cookiesFor("http://u.b.c/"), "u=1");
}

TEST_F(CookieFixture, SecureCookiesOnlyOnSecureRequests) {
    receive("https://w.b.c/", {"s=1; Secure", "p=2; HttpOnly"});
    EXPECT_EQ(cookiesFor("http://w.b.c/"), "p=2");
    EXPECT_EQ(cookiesFor("https://w.b.c/", true), "s=1; p=2");
}

TEST_F(CookieFixture, SessionCookiesFromTheHostAndFoldedValues) {
    store.storeCookie(s("w.b.c:8080"), s("sid"), s("abc"));
    EXPECT_EQ(cookiesFor("http://w.b.c/any/path"), "sid=abc");
    store.storeCookie(s("w.b.c"), s("bad"), s("a\r\nInjected: 1"));
    const std::string head = "HTTP/1.1 200 OK\r\nSet-Cookie: f=1\r\n 2\r\n\r\n";
    store.storeCookies("http://w.b.c/", MessageHeaders(head.data(), head.size(), true));
    EXPECT_EQ(cookiesFor("http://w.b.c/"), "sid=abc");
}

TEST_F(CookieFixture, SetCookieFieldNamesIgnoreCase) {
    const std::pair<const char*, const char*> names[] = {
        {"Set-Cookie", "a=1"},     {"set-cookie", "a=1"},   {"SET-COOKIE", "a=1"},
        {"Set-Cookie2", "(none)"}, {"Set-Cooki", "(none)"},
    };
    for (const auto& [name, expected] : names) {
        MemoryCookieStore fresh{clock};
        MessageHeaders response(200, s("OK"), s(httpversion::Http11));
        response.addField(s(name), s("a=1"));
        fresh.storeCookies("http://w.b.c/", response);
        MessageHeaders request(s("GET"), s("/"), s(httpversion::Http11));
        fresh.addCookies("http://w.b.c/", request, false);
        const auto field = request.find(httpheader::Cookie);
        EXPECT_EQ(field == request.end() ? "(none)" : field.value().str(), expected) << name;
    }
}

// The names c<first>..c<last - 1>, as a "Cookie" value lists them.
std::string cookieList(int first, int last) {
    std::string text;
    for (int i = first; i < last; ++i) {
        text += (text.empty() ? "c" : "; c") + std::to_string(i) + "=v";
    }
    return text;
}

TEST_F(CookieFixture, OneDomainFloodKeepsItsNewestCookiesAndSparesOthers) {
    constexpr int kPerDomain = static_cast<int>(MemoryCookieStore::kMaxCookiesPerDomain);
    receive("http://other.c/", {"keep=1"});
    for (int i = 0; i < kPerDomain * 3; ++i) {
        receive("http://w.b.c/", {("c" + std::to_string(i) + "=v").c_str()});
        ASSERT_LE(store.cookieCount(), MemoryCookieStore::kMaxCookiesPerDomain + 1) << i;
    }
    EXPECT_EQ(cookiesFor("http://w.b.c/"), cookieList(kPerDomain * 2, kPerDomain * 3));
    EXPECT_EQ(cookiesFor("http://other.c/"), "keep=1");
    // Hosts under one domain share its cap, and so do the host's own session cookies.
    receive("http://x.b.c/", {"x=1"});
    store.storeCookie(s("w.b.c"), s("sid"), s("1"));
    EXPECT_EQ(cookiesFor("http://w.b.c/"),
              cookieList(kPerDomain * 2 + 2, kPerDomain * 3) + "; sid=1");
    EXPECT_EQ(cookiesFor("http://x.b.c/"), "x=1");
}

TEST_F(CookieFixture, ManyDomainFloodKeepsTheNewestCookiesInTotal) {
    constexpr int kPerDomain = static_cast<int>(MemoryCookieStore::kMaxCookiesPerDomain);
    constexpr int kFullDomains = static_cast<int>(MemoryCookieStore::kMaxCookies) / kPerDomain;
    constexpr int kEvictedDomains = 10;
    for (int domain = 0; domain < kFullDomains + kEvictedDomains; ++domain) {
        const std::string url = "http://d" + std::to_string(domain) + ".c/";
        for (int i = 0; i < kPerDomain; ++i) {
            receive(url, {("c" + std::to_string(i) + "=v").c_str()});
        }
        ASSERT_LE(store.cookieCount(), MemoryCookieStore::kMaxCookies) << domain;
    }
    EXPECT_EQ(store.cookieCount(), MemoryCookieStore::kMaxCookies);
    EXPECT_EQ(cookiesFor("http://d0.c/"), "(none)");
    EXPECT_EQ(cookiesFor("http://d" + std::to_string(kEvictedDomains - 1) + ".c/"), "(none)");
    for (const int domain : {kEvictedDomains, kFullDomains + kEvictedDomains - 1}) {
        EXPECT_EQ(cookiesFor("http://d" + std::to_string(domain) + ".c/"),
                  cookieList(0, kPerDomain))
            << domain;
    }
}

TEST_F(CookieFixture, ExpiredNewcomerEvictsNothing) {
    constexpr int kPerDomain = static_cast<int>(MemoryCookieStore::kMaxCookiesPerDomain);
    for (int i = 0; i < kPerDomain; ++i) {
        receive("http://w.b.c/", {("c" + std::to_string(i) + "=v").c_str()});
    }
    receive("http://w.b.c/", {"gone=1; Max-Age=0"});
    EXPECT_EQ(cookiesFor("http://w.b.c/"), cookieList(0, kPerDomain));
}

TEST(CookieDomain, HostsAndKeys) {
    const std::pair<const char*, const char*> hosts[] = {
        {"h:80", "h"},         {"h", "h"},        {"h:", "h"},    {"[::1]", "[::1]"},
        {"[::1]:80", "[::1]"}, {"u:p@h:80", "h"}, {"h:x", "h:x"},
    };
    for (const auto& [authority, host] : hosts) {
        EXPECT_EQ(hostOf(s(authority)), host) << authority;
    }
    const std::pair<const char*, const char*> keys[] = {
        {"w.b.c", "b.c"},           {"W.B.C", "b.c"}, {".b.c", "b.c"},
        {"localhost", ""},          {"", ""},         {"10.0.0.1", "10.0.0.1"},
        {"[fe80::1]", "[fe80::1]"}, {"a..b", "a..b"},
    };
    for (const auto& [text, key] : keys) {
        EXPECT_EQ(cookieDomainKey(s(text)), key) << text;
    }
    EXPECT_TRUE(isCookieHost(s("a-b.c")));
    EXPECT_TRUE(isCookieHost(s("[::1]")));
    EXPECT_FALSE(isCookieHost(s("[nope]")));
    EXPECT_FALSE(isCookieHost(s("a_b.c")));
}

}  // namespace
}  // namespace quorvel
