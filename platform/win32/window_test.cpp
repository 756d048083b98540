/*
 * Takes a class and a window through their life: register, refuse a second registration, create,
 * find the record, destroy. It then checks refusals, both for unknown classes and for failures
 * asked for in advance. The table outlives each test and has no call to unregister a class, so the
 * tests use different class names.
 */
#include "platform/win32/window.h"

#include <gtest/gtest.h>

namespace quorvel::win32 {
namespace {

WNDCLASSA classNamed(const char* name) {
    WNDCLASSA windowClass;
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.lpszClassName = name;
    return windowClass;
}

}  // namespace

TEST(Window, ClassRegistersOnceAndWindowsAreRecordedUntilDestroyed) {
    auto windowClass = classNamed("WindowTestClass");
    ASSERT_NE(RegisterClassA(&windowClass), 0);
    EXPECT_EQ(RegisterClassA(&windowClass), 0) << "a second registration must be refused";
    WNDCLASSA found;
    ASSERT_NE(GetClassInfoA(nullptr, "WindowTestClass", &found), 0);
    EXPECT_EQ(found.style, CS_HREDRAW | CS_VREDRAW);
    EXPECT_EQ(testing::registrations("WindowTestClass"), 1);

    HWND window = CreateWindowExA(0, "WindowTestClass", "title", WS_OVERLAPPEDWINDOW, 0, 0, 32, 32,
                                  nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    bool recorded = false;
    // Searches by handle instead of expecting a single record, as other code in the process may
    // have windows in the table.
    for (const auto& record : testing::windows()) {
        if (record.handle == window) {
            recorded = true;
            EXPECT_EQ(record.title, "title");
            EXPECT_EQ(record.width, 32);
            EXPECT_EQ(record.style & WS_VISIBLE, 0u);
        }
    }
    EXPECT_TRUE(recorded);
    EXPECT_NE(DestroyWindow(window), 0);
    EXPECT_EQ(DestroyWindow(window), 0) << "a destroyed window must be gone";
}

TEST(Window, FailuresOnDemandAndUnknownClassesAreRefused) {
    EXPECT_EQ(GetClassInfoA(nullptr, "NoSuchClass", nullptr), 0);
    EXPECT_EQ(
        CreateWindowExA(0, "NoSuchClass", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr),
        nullptr);
    auto windowClass = classNamed("WindowTestFailing");
    // Asks for one failure, so the first registration is refused and the same call then succeeds.
    // That leaves the class in place for the window check below.
    testing::failOn(testing::Call::RegisterClass);
    EXPECT_EQ(RegisterClassA(&windowClass), 0);
    ASSERT_NE(RegisterClassA(&windowClass), 0) << "the failure must be used up";
    testing::failOn(testing::Call::CreateWindow);
    EXPECT_EQ(CreateWindowExA(0, "WindowTestFailing", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                              nullptr),
              nullptr);
    // Removes any count left over, so that a later test does not meet a failure it did not ask
    // for.
    testing::clearFailures();
}

}  // namespace quorvel::win32
