/*
 * Checks splitHostPort against a table of texts, each with the default service "http", so any
 * other service in a result came from the text.
 */
#include "foundation/net/host_port.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(HostPort, APortInTheHostTextWinsOverTheServiceAndBareV6LiteralsStayWhole) {
    struct Case {
        const char* text;
        const char* host;
        const char* service;
    };
    // Malformed texts are pinned too: "[::1]x80" loses what follows the bracket, "[unclosed:80"
    // falls through to the colon rule, and "a:b:c" splits at its first colon.
    const Case cases[] = {
        {"camera.test", "camera.test", "http"},
        {"camera.test:8080", "camera.test", "8080"},
        {"camera.test:", "camera.test:", "http"},
        {"10.0.0.7:554", "10.0.0.7", "554"},
        {"::1", "::1", "http"},
        {"fe80::1%2", "fe80::1%2", "http"},
        {"[::1]:8080", "::1", "8080"},
        {"[::1]", "::1", "http"},
        {"[::1]:", "::1", "http"},
        {"[::1]x80", "::1", "http"},
        {"[unclosed:80", "[unclosed", "80"},
        {"a:b:c", "a", "b:c"},
        {"", "", "http"},
        {"[", "[", "http"},
    };
    for (const Case& c : cases) {
        const HostAndService split = splitHostPort(c.text, "http");
        EXPECT_EQ(split.host, c.host) << c.text;
        EXPECT_EQ(split.service, c.service) << c.text;
    }
}

}  // namespace
}  // namespace quorvel
