/*
 * Each case compares the whole parameter map, so an axis that should be absent fails the test just
 * as a wrong value does.
 */
#include "clients/control/ptz_move_notification.h"

#include <gtest/gtest.h>

namespace quorvel::ryx {
namespace {

TEST(PtzMoveNotification, CarriesCameraTokenAndOnlyTheGivenAxes) {
    using Parameters = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        PtzAxes axes;
        Parameters axisParameters;
    };
    // 0.1 and 0.3 have no exact binary form, so their text runs to seventeen significant digits,
    // while 0.5, -1 and 0 stay short.
    const Case cases[] = {
        {"no axis", {}, {}},
        {"pan only", {0.5, std::nullopt, std::nullopt}, {{"pan", "0.5"}}},
        {"tilt and zoom",
         {std::nullopt, -1.0, 0.1},
         {{"tilt", "-1"}, {"zoom", "0.10000000000000001"}}},
        {"all three",
         {0.0, 0.3, 1.0},
         {{"pan", "0"}, {"tilt", "0.29999999999999999"}, {"zoom", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parameters expected = c.axisParameters;
        expected["cameraId"] = "ptz-1";
        expected["bearerToken"] = "bearer";
        EXPECT_EQ(ptzMoveNotification(1, "ptz-1", "bearer", c.axes).parameters, expected);
    }
}

}  // namespace
}  // namespace quorvel::ryx
