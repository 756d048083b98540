/*
 * Pins the exact text of axis values and whole seconds, edge cases included.
 */
#include "clients/control/control_value_text.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace quorvel::ryx {
namespace {

// The 17th digit shows the double nearest to the literal, so 0.1 prints as 0.10000000000000001.
// 1e17 takes the exponent form because its exponent reaches the precision of 17, and -0.0 keeps
// its sign.
TEST(AxisText, PrintsSeventeenSignificantDigitsAndNamesTheSpecialValues) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.5, "0.5"},
        {1.0, "1"},
        {0.1, "0.10000000000000001"},
        {0.3, "0.29999999999999999"},
        {0.00001, "1.0000000000000001e-05"},
        {-0.25, "-0.25"},
        {1e17, "1e+17"},
        {-0.0, "-0"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), "-nan"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {-std::numeric_limits<double>::max(), "-1.7976931348623157e+308"},
        {-std::numeric_limits<double>::denorm_min(), "-4.9406564584124654e-324"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(axisText(c.value), c.text);
    }
}

// -1500 ms tells cutting from rounding down: cutting gives -1, rounding down would give -2.
TEST(WholeSecondsText, CutsTheFractionTowardZero) {
    EXPECT_EQ(wholeSecondsText(Duration::milliseconds(1500)), "1");
    EXPECT_EQ(wholeSecondsText(Duration::milliseconds(999)), "0");
    EXPECT_EQ(wholeSecondsText(Duration::milliseconds(-1500)), "-1");
}

}  // namespace
}  // namespace quorvel::ryx
