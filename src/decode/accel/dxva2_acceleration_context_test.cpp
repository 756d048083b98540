#include "decode/accel/dxva2_acceleration_context.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "platform/d3d9/direct3d_error.h"
#include "platform/d3d9/direct3d_testing.h"
#include "tests/support/log_capture.h"

namespace quorvel::ffmpeg {
namespace {

// Direct3D 9Ex is our software one, but this system's FFmpeg has no "dxva2" device
// type: creation must fail with that plain error before any Direct3D call and leave
// no device behind, on every adapter and every attempt, so the decoder factory can
// fall back to software decoding each time it asks.
TEST(Dxva2AccelerationContextTest, CreationFailsWithoutFfmpegDxva2Device) {
    log::setLogLevel("dxva2context", log::Debug);
    testing::LogCapture capture("dxva2context");
    const int64_t liveBefore = d3d9::testing::liveObjects();
    for (const uint32_t adapter : {0u, 1u, 0u}) {
        try {
            Dxva2AccelerationContext context(adapter);
            FAIL() << "created on adapter " << adapter;
        } catch (const d3d9::Direct3dError& error) {
            FAIL() << "a Direct3D call was made: " << error.what();
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Failed to allocate hardware device context");
        }
    }
    EXPECT_EQ(d3d9::testing::liveObjects(), liveBefore);
    // Nothing was built, so nothing was freed: no device handle or manager lines.
    EXPECT_TRUE(capture.texts().empty());
    log::resetLogLevels();
}

}  // namespace
}  // namespace quorvel::ffmpeg
