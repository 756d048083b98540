/*
 * Feeds content straight into the reader and checks both outcomes: the statuses in the order of
 * the array, or an empty result with exactly one warning that quotes the content.
 */
#include "clients/control/start_backchannel_response.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace quorvel::ryx {
namespace {

using Statuses = std::vector<BackchannelCameraStatus>;

// An empty optional leaves the parameter out altogether, which differs from a parameter with empty
// text.
ControlMessage responseWith(std::optional<std::string> content) {
    ControlMessage message;
    message.code = 6;
    message.kind = 1;
    if (content) {
        message.parameters["content"] = *content;
    }
    return message;
}

TEST(ReadStartBackchannelResponse, YieldsEachCamerasStatus) {
    struct Case {
        const char* content;
        Statuses statuses;
    };
    // Covers members in either order, an unknown member, whitespace, the largest int32_t and
    // fractions: 2.9 becomes 2 and -2.9 becomes -2, not -3.
    const Case cases[] = {
        {"[]", {}},
        {R"([{"cameraId":"c1","status":0}])", {{"c1", 0}}},
        {R"([{"status":5,"cameraId":"c2","extra":[1]},{"cameraId":"c1","status":-7}])",
         {{"c2", 5}, {"c1", -7}}},
        {R"([{"cameraId":"c1","status":2.9},{"cameraId":"c2","status":-2.9}])",
         {{"c1", 2}, {"c2", -2}}},
        {R"( [ {"cameraId" : "c1", "status" : 2147483647} ] )", {{"c1", 2147483647}}},
    };
    const Logger logger("backchannelresponsetest");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(readStartBackchannelResponse(responseWith(c.content), logger), c.statuses);
    }
}

TEST(ReadStartBackchannelResponse, RefusesContentThatIsNotAnArrayOfCameraStatuses) {
    // 4294967296 is 2^32, which would turn into status 0, an open back channel, if it were merely
    // narrowed. The nested brackets are valid JSON and get through the parser; they are refused
    // because the outer array's entry is not an object.
    const std::optional<std::string> cases[] = {
        std::nullopt,
        "",
        "not json",
        R"({"cameraId":"c1","status":0})",
        "[1]",
        R"([{"status":0}])",
        R"([{"cameraId":"c1"}])",
        R"([{"cameraId":1,"status":0}])",
        R"([{"cameraId":"c1","status":"0"}])",
        R"([{"cameraId":"c1","status":4294967296}])",
        R"([{"cameraId":"c1","status":1e300}])",
        R"([{"cameraId":"c1","status":0}] trailing)",
        std::string(30000, '[') + std::string(30000, ']'),
    };
    const Logger logger("backchannelresponsetest");
    for (const std::optional<std::string>& content : cases) {
        // Cut to 60 characters so that the nested case does not flood the trace.
        SCOPED_TRACE(content.value_or("(absent)").substr(0, 60));
        testing::LogCapture capture("backchannelresponsetest");
        EXPECT_FALSE(readStartBackchannelResponse(responseWith(content), logger));
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines().front().level, log::Warning);
        // rfind with position 0 matches only at the start, so this is a prefix test that leaves
        // the reason in parentheses open.
        EXPECT_EQ(
            capture.lines().front().text.rfind(
                "Start Backchannel Response failed to parse content: " + content.value_or(""), 0),
            0u);
    }
}

}  // namespace
}  // namespace quorvel::ryx
