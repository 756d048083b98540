/*
 * Checks the request by its exact parameter map, so the JSON text must match byte for byte,
 * including member order, camera order and the lack of whitespace.
 */
#include "clients/control/start_backchannel_request.h"

#include <gtest/gtest.h>

namespace quorvel::ryx {
namespace {

TEST(StartBackchannelRequest, CarriesTheCookieAndOneCompactJsonObjectPerCamera) {
    struct Case {
        const char* name;
        std::vector<BackchannelCamera> cameras;
        const char* content;
    };
    // An empty token still yields an "authToken" member, and quotes, backslashes and newlines
    // leave in escaped form.
    const Case cases[] = {
        {"no camera", {}, "[]"},
        {"token missing", {{"c1", ""}}, R"([{"cameraId":"c1","authToken":""}])"},
        {"two cameras in order",
         {{"c2", "t2"}, {"c1", "t1"}},
         R"([{"cameraId":"c2","authToken":"t2"},{"cameraId":"c1","authToken":"t1"}])"},
        {"text that needs escaping",
         {{"a\"b\\", "x\ny"}},
         R"([{"cameraId":"a\"b\\","authToken":"x\ny"}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The largest 32-bit cookie would show as -1 if it were written as a signed number.
        const ControlMessage message = startBackchannelRequest(4, 4294967295u, c.cameras);
        EXPECT_EQ(message.parameters, (std::map<std::string, std::string>{
                                          {"content", c.content}, {"cookie", "4294967295"}}));
    }
}

}  // namespace
}  // namespace quorvel::ryx
