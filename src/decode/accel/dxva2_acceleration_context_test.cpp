#include "decode/accel/dxva2_acceleration_context.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "platform/d3d9/direct3d_error.h"
#include "tests/support/log_capture.h"

namespace quorvel::ffmpeg {
namespace {

// This system has no Direct3D 9Ex: creation must fail with the plain "not available"
// error (not a Direct3D call's error), on every adapter and every attempt, so the
// decoder factory can fall back to software decoding each time it asks.
TEST(Dxva2AccelerationContextTest, CreationFailsWithoutDirect3d9Ex) {
    log::setLogLevel("dxva2context", log::Debug);
    testing::LogCapture capture("dxva2context");
    for (const uint32_t adapter : {0u, 1u, 0u}) {
        try {
            Dxva2AccelerationContext context(adapter);
            FAIL() << "created on adapter " << adapter;
        } catch (const d3d9::Direct3dError& error) {
            FAIL() << "a Direct3D call was made: " << error.what();
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Direct3D9Ex not available");
        }
    }
    // Nothing was built, so nothing was freed: no device handle or manager lines.
    EXPECT_TRUE(capture.texts().empty());
    log::resetLogLevels();
}

}  // namespace
}  // namespace quorvel::ffmpeg
