/*
 * Takes StreamCookies through requests, section starts and resets, and checks which samples and
 * NoMoreData cookies match at each point. Every test builds its own object, so request cookies
 * start again at 1 and the literal numbers below depend on how often nextRequest was called before
 * them.
 */
#include "clients/control/stream_cookies.h"

#include <gtest/gtest.h>

namespace quorvel::ryx {
namespace {

TEST(StreamCookies, SamplesCountOnlyInASectionOfTheLatestRequest) {
    StreamCookies cookies;
    EXPECT_FALSE(cookies.samplesCount());
    EXPECT_EQ(cookies.nextRequest(), 1u);
    EXPECT_FALSE(cookies.samplesCount());
    cookies.sectionStarted(1);
    EXPECT_TRUE(cookies.samplesCount());
    EXPECT_EQ(cookies.incomingCookie(), 1u);
    // The request cookie moves on to 2 while the section is still that of 1, so samples stop
    // counting before any new header arrives.
    EXPECT_EQ(cookies.nextRequest(), 2u);
    EXPECT_FALSE(cookies.samplesCount());
    cookies.sectionStarted(2);
    EXPECT_TRUE(cookies.samplesCount());
    cookies.resetIncoming();
    EXPECT_FALSE(cookies.samplesCount());
    EXPECT_EQ(cookies.incomingCookie(), 0u);
}

TEST(StreamCookies, AcceptsNoMoreDataForTheLatestRequestOrTheCurrentSection) {
    struct Case {
        const char* name;
        uint32_t cookie;
        bool accepted;
    };
    // Requests 1, 2 and 3 went out; the device still sends the section of 2.
    const Case cases[] = {
        {"latest request", 3, true},
        {"current section, older than the latest request", 2, true},
        {"neither", 1, false},
        {"no cookie while a section runs", 0, false},
        {"latest request echoed in 16 bits", 3 + 65536, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamCookies cookies;
        cookies.nextRequest();
        cookies.nextRequest();
        cookies.sectionStarted(2);
        cookies.nextRequest();
        EXPECT_EQ(cookies.acceptsNoMoreData(c.cookie), c.accepted);
    }
}

TEST(StreamCookies, AfterAResetNoMoreDataWithoutACookieIsAccepted) {
    StreamCookies cookies;
    cookies.nextRequest();
    cookies.sectionStarted(1);
    cookies.resetIncoming();
    // Cookie 0 matches because the reset set the incoming cookie to 0; with section 2 running, the
    // table above expects the same cookie to be refused.
    EXPECT_TRUE(cookies.acceptsNoMoreData(0));
}

TEST(StreamCookies, PastSixteenBitsTheRequestCookieNeverLooksLikeNoSection) {
    StreamCookies cookies;
    // Leaves the cookie at 65534, so the next call gives 65535 and the one after it steps over
    // 65536.
    for (int i = 0; i < 65534; ++i) {
        cookies.nextRequest();
    }
    ASSERT_EQ(cookies.nextRequest(), 65535u);
    EXPECT_EQ(cookies.nextRequest(), 65537u);
    // A reset section (0) must not pass for the stream just requested.
    EXPECT_FALSE(cookies.samplesCount());
    // The device echoes the cookie's low 16 bits in its section header.
    cookies.sectionStarted(1);
    EXPECT_TRUE(cookies.samplesCount());
    EXPECT_TRUE(cookies.acceptsNoMoreData(65537));
}

}  // namespace
}  // namespace quorvel::ryx
