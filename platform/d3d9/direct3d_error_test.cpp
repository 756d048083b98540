#include "platform/d3d9/direct3d_error.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace quorvel::d3d9 {
namespace {

struct ErrorCase {
    win32::HRESULT result;
    const char* message;
    const char* text;
};

// Failure results have the top bit set: the hexadecimal form prints all 32 bits
// unsigned and in lower case, the decimal one only the code in the low 16 bits.
TEST(Direct3dErrorTest, PrintsMessageThenResultInHexThenItsCodeInDecimal) {
    const ErrorCase cases[] = {
        {static_cast<win32::HRESULT>(0x8876086Cu), "Failed to create Direct3D device",
         "Failed to create Direct3D device: 0x8876086c (2156)"},
        {win32::kNotSupported, "Failed to create DXVA2 device manager",
         "Failed to create DXVA2 device manager: 0x80070032 (50)"},
        {static_cast<win32::HRESULT>(0xFFFFFFFFu), "Failed to reset device",
         "Failed to reset device: 0xffffffff (65535)"},
        {0, "", ": 0x0 (0)"},
        {1, "Failed to open device handle", "Failed to open device handle: 0x1 (1)"},
    };
    for (const auto& c : cases) {
        const Direct3dError error(c.result, c.message);
        EXPECT_STREQ(error.what(), c.text);
        EXPECT_EQ(error.result(), c.result) << c.text;
    }
}

TEST(Direct3dErrorTest, IsCaughtAsRuntimeError) {
    try {
        throw Direct3dError(win32::kNotSupported, "Failed to get display mode");
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Failed to get display mode: 0x80070032 (50)");
        return;
    }
    FAIL() << "not a std::runtime_error";
}

}  // namespace
}  // namespace quorvel::d3d9
