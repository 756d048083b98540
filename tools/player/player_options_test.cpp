/*
 * Checks the parser from plain argument lists: the defaults, a full command line, both forms of
 * the start time, and a table of refusals. Start times are compared after resolving them against a
 * fixed moment, so the results do not depend on the clock. Refusals are matched on a fragment of
 * the message, which leaves the rest of the wording free to change.
 */
#include "tools/player/player_options.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(PlayerOptionsTest, DefaultsPlayOneSimulatedCameraLiveForTenSeconds) {
    const PlayerOptions options = parsePlayerOptions({});
    EXPECT_EQ(options.cameras, 1);
    EXPECT_EQ(options.seconds, 10);
    EXPECT_FALSE(options.from);
    EXPECT_FALSE(options.device);
    EXPECT_TRUE(options.savePngDirectory.empty());
    EXPECT_FALSE(options.help);
}

TEST(PlayerOptionsTest, ReadsEveryOption) {
    const PlayerOptions options =
        parsePlayerOptions({"--cameras", "4", "--seconds", "3", "--from", "2026-12-26T10:30:05Z",
                            "--device", "192.0.2.7:5543", "--save-png", "/tmp/shots"});
    EXPECT_EQ(options.cameras, 4);
    EXPECT_EQ(options.seconds, 3);
    // ASSERT, not EXPECT: the next line dereferences both optionals, so the test has to stop here
    // if either is empty.
    ASSERT_TRUE(options.from && options.from->at);
    EXPECT_EQ(*options.from->at, Time::fromDateTime(2026, 12, 26, 10, 30, 5, 0));
    ASSERT_TRUE(options.device);
    EXPECT_EQ(options.device->host, "192.0.2.7");
    EXPECT_EQ(options.device->port, 5543);
    EXPECT_EQ(options.savePngDirectory, "/tmp/shots");
    // Parsed on its own, since the flag stands without a value.
    EXPECT_TRUE(parsePlayerOptions({"--help"}).help);
}

TEST(PlayerOptionsTest, FromTakesAnUtcTimeOrSecondsBeforeNow) {
    const Time now = Time::fromDateTime(2026, 12, 26, 12, 0, 0, 0);
    struct Case {
        std::string text;
        Time expected;
    };
    // The first two carry an absolute time, so now plays no part in them. "90" resolves to
    // 11:58:30, and "0" is the lowest count accepted and gives now itself.
    const Case cases[] = {
        {"2026-12-26T11:00:00", Time::fromDateTime(2026, 12, 26, 11, 0, 0, 0)},
        {"2026-12-26T11:00:00Z", Time::fromDateTime(2026, 12, 26, 11, 0, 0, 0)},
        {"90", now - Duration::seconds(90)},
        {"0", now},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parsePlayFrom(c.text).resolve(now), c.expected);
    }
}

TEST(PlayerOptionsTest, RefusesBadValuesNamingTheOption) {
    struct Case {
        std::vector<std::string> arguments;
        std::string mentions;
    };
    // 0 and 65 lie just outside the camera range of 1 to 64. An empty value for --seconds reaches
    // the number reader, while a missing one is caught before it, hence the longer fragment. The
    // two cases that look for "port" have a valid address, so they show that the port itself was
    // refused.
    const Case cases[] = {
        {{"--cameras", "0"}, "--cameras"},
        {{"--cameras", "65"}, "--cameras"},
        {{"--cameras", "2x"}, "--cameras"},
        {{"--seconds", "-1"}, "--seconds"},
        {{"--seconds", ""}, "--seconds"},
        {{"--seconds"}, "--seconds needs a value"},
        {{"--from", "yesterday"}, "--from"},
        {{"--from", "2026-12-26T11:00:00+01:00"}, "--from"},
        {{"--from", "2026-13-45T11:00:00"}, "--from"},
        {{"--device", "cam.example:554"}, "--device"},
        {{"--device", "10.0.0.1"}, "--device"},
        {{"--device", "10.0.0.1:0"}, "port"},
        {{"--device", "10.0.0.1:70000"}, "port"},
        {{"--save-png", ""}, "--save-png"},
        {{"--speed", "2"}, "unknown option '--speed'"},
        {{"cameras"}, "unexpected argument 'cameras'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        try {
            parsePlayerOptions(c.arguments);
            // Records the failure without throwing, so the loop goes on to the remaining cases. An
            // exception of another type would leave the loop and fail the test.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.mentions), std::string::npos)
                << error.what();
        }
    }
}

}  // namespace
}  // namespace quorvel
