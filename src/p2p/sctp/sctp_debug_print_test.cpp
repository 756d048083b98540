/*
 * Checks the text made from printf-style arguments, and that it reaches the log only when the
 * channel's level allows it.
 */
#include "p2p/sctp/sctp_debug_print.h"

#include <string>

#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "tests/support/log_capture.h"

namespace quorvel {
namespace {

// sctpDebugText takes a va_list, which only a variadic function can make.
std::string textOf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string text = sctpDebugText(format, arguments);
    va_end(arguments);
    return text;
}

TEST(SctpDebugPrintTest, CutsLongTextAndRemovesOneTrailingNewline) {
    // 1500 characters exceed the capacity of 1024, so 1023 are expected, with one place left for
    // the terminator.
    const std::string longText(1500, 'x');
    const struct {
        std::string made;
        std::string expected;
    } cases[] = {
        {textOf("%s", longText.c_str()), std::string(kSctpDebugTextCapacity - 1, 'x')},
        {textOf("assoc %d up\n", 4), "assoc 4 up"},
        {textOf("two\n\n"), "two\n"},
        {textOf("%s", ""), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.made, c.expected);
    }
}

TEST(SctpDebugPrintTest, WritesOnUsrsctpOnlyAtDebug) {
    testing::LogCapture capture("usrsctp");
    log::setLogLevel("usrsctp", log::Info);
    sctpDebugPrint("hidden %d\n", 1);
    log::setLogLevel("usrsctp", log::Debug);
    sctpDebugPrint("shown %d\n", 2);
    // Restored before the assertions, since a failing ASSERT returns at once and would leave the
    // level changed for later tests.
    log::resetLogLevels();

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "shown 2");
    EXPECT_EQ(lines[0].level, log::Debug);
}

}  // namespace
}  // namespace quorvel
