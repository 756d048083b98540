/*
 * Checks the login text parser from both sides: texts it must read, with the fields expected from
 * each, and texts it must refuse with a null result. Both tests loop over a table and print the
 * text concerned when a check fails.
 */
#include "cloud/relay/relay_login_info.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(RelayLoginInfoTest, ReadsTheRelayHostAndItsValues) {
    struct Case {
        std::string text;
        std::string scheme;
        bool local;
        HeaderPairs cookies;
    };
    // Among the rules covered: "localhost" is not "local", blanks before a value are kept, an
    // empty line stops the reading, and the last "$PROTOCOL" wins.
    const std::vector<Case> cases = {
        {"relay.example:8443\n$PROTOCOL=HTTPS\n$SSOTKP=v=1", "https", false, {}},
        {"relay.example\r\n$PROTOCOL=http \r\n$SSOTKP=v=1\r\n", "http", false, {}},
        {"relay.example\nRELAY_SESSION=LOCAL\n$SSOTKP=v=1\n$OTHER=x\n",
         "",
         true,
         {{"RELAY_SESSION", "LOCAL"}}},
        {"relay.example\nRELAY_SESSION=localhost\nA = b=c\n",
         "",
         false,
         {{"RELAY_SESSION", "localhost"}, {"A", " b=c"}}},
        {"relay.example\nA=1\n\nthis is not read\n", "", false, {{"A", "1"}}},
        {"relay.example\n$PROTOCOL=http\n$PROTOCOL=HTTPS\n", "https", false, {}},
    };
    for (const auto& c : cases) {
        const auto info = parseRelayLoginInfo(c.text);
        ASSERT_TRUE(info) << c.text;
        // The expected host is cut from the input itself, up to the first '\r' or '\n'.
        EXPECT_EQ(info->relayHost, c.text.substr(0, c.text.find_first_of("\r\n"))) << c.text;
        EXPECT_EQ(info->scheme, c.scheme) << c.text;
        EXPECT_EQ(info->local, c.local) << c.text;
        EXPECT_EQ(info->cookies, c.cookies) << c.text;
    }
    EXPECT_EQ(parseRelayLoginInfo("h\n$SSOTKP=a+b/c=\n")->ssoToken, "a+b/c=");
}

TEST(RelayLoginInfoTest, RefusesTextThatIsNotLoginInfo) {
    // The last entry is given a length because a string built from the pointer alone would stop at
    // the NUL, leaving "relay", which the parser accepts.
    const std::vector<std::string> refused = {
        "",
        "\nA=1\n",
        "relay.example\nno equals sign\n",
        "relay.example\nA=\n",
        "relay.example\n=1\n",
        // The relay host becomes the authority of every relayed request.
        "evil.example/steal?x=\nA=1\n",
        "user@evil.example\nA=1\n",
        "relay example\nA=1\n",
        std::string("relay\0.example\nA=1\n", 20),
    };
    for (const auto& text : refused) {
        EXPECT_FALSE(parseRelayLoginInfo(text)) << text;
    }
}

}  // namespace
}  // namespace quorvel
