/*
 * Checks readNoMoreData against a table that gives, for each set of parameters, the expected
 * report and the key the log must name. Every case runs under its own log capture, so result and
 * logging are checked together.
 */
#include "clients/control/no_more_data_notification.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace quorvel::ryx {
namespace {

struct NoMoreDataCase {
    const char* name;
    std::map<std::string, std::string> parameters;
    std::optional<NoMoreDataReport> report;
    // Null when the case must log nothing; otherwise the one key that the line must name.
    const char* loggedKey;
};

TEST(ReadNoMoreData, YieldsCookieAndErrorOrNothingNamingTheBadParameter) {
    // The cookie is unsigned, so "-1" is refused and does not wrap to 4294967295, which is itself
    // a valid cookie. The error is signed and may be negative.
    const NoMoreDataCase cases[] = {
        {"absent parameters", {}, NoMoreDataReport{0, 0}, nullptr},
        {"regular end", {{"cookie", "3"}, {"error", "0"}}, NoMoreDataReport{3, 0}, nullptr},
        {"largest cookie",
         {{"cookie", "4294967295"}, {"error", "-2"}},
         NoMoreDataReport{4294967295u, -2},
         nullptr},
        {"cookie overflowing", {{"cookie", "4294967296"}}, std::nullopt, "cookie"},
        {"negative cookie", {{"cookie", "-1"}}, std::nullopt, "cookie"},
        {"cookie with leading space", {{"cookie", " 3"}}, std::nullopt, "cookie"},
        {"error as letters", {{"cookie", "3"}, {"error", "bad"}}, std::nullopt, "error"},
        {"error sign only", {{"error", "-"}}, std::nullopt, "error"},
        {"error empty", {{"error", ""}}, std::nullopt, "error"},
    };
    const Logger logger("nomoredatatest");
    for (const NoMoreDataCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, so the line count below starts from nothing.
        testing::LogCapture capture("nomoredatatest");
        ControlMessage message;
        message.code = 101;
        message.kind = 2;
        message.parameters = c.parameters;
        EXPECT_EQ(readNoMoreData(message, logger, "(cam/s)"), c.report);
        if (c.loggedKey == nullptr) {
            EXPECT_TRUE(capture.lines().empty());
        } else {
            // ASSERT ends the test here when no line came, before front() is called on an empty
            // list.
            ASSERT_EQ(capture.lines().size(), 1u);
            EXPECT_NE(
                capture.lines().front().text.find(std::string("parameter \"") + c.loggedKey + "\""),
                std::string::npos)
                << capture.lines().front().text;
        }
    }
}

}  // namespace
}  // namespace quorvel::ryx
