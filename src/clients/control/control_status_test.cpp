/*
 * Checks the status names one by one and the change to decimal text past the table's end. 7 and 8
 * lie on either side of that end; 4294967295 is the largest uint32_t and must not print as a
 * negative number.
 */
#include "clients/control/control_status.h"

#include <gtest/gtest.h>

namespace quorvel::ryx {
namespace {

TEST(ControlStatusName, NamesTheListedStatusesAndPrintsOthersAsNumbers) {
    const struct {
        uint32_t status;
        const char* name;
    } cases[] = {
        {0, "Ok"},
        {1, "UnknownError"},
        {2, "UnknownCommand"},
        {3, "NotFound"},
        {4, "BadRequest"},
        {5, "NotAuthorized"},
        {6, "InvalidState"},
        {7, "MaxStreams"},
        {8, "8"},
        {9, "9"},
        {65535, "65535"},
        {4294967295u, "4294967295"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(controlStatusName(c.status), c.name);
    }
}

}  // namespace
}  // namespace quorvel::ryx
