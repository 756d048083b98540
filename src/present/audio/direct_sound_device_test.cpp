/*
 * Checks the DirectSound device's volume conversion and its handling of failures. Most tests work
 * on a device made without a window; failures are injected by naming the DirectSound call that is
 * to fail, and the thrown text and log lines are then compared.
 */
#include "present/audio/direct_sound_device.h"

#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/dsound/sound_controls.h"
#include "tests/support/log_capture.h"

namespace quorvel {
namespace {

class DirectSoundDeviceTest : public ::testing::Test {
protected:
    // Injected failures are held outside the fixture, so one that a test left unused could
    // otherwise hit the next test.
    void TearDown() override { dsound::clearFailures(); }
};

TEST_F(DirectSoundDeviceTest, VolumeMapsToHundredthsOfADecibelAndBack) {
    struct VolumeCase {
        double volume;
        int32_t hundredths;
    };
    // The last three lie at or below 1/1024, about 0.00098, and all end at the floor of -10000.
    const VolumeCase cases[] = {{1.0, 0},         {0.5, -1000},  {0.25, -2000},
                                {0.0005, -10000}, {0.0, -10000}, {1.0 / 1024, -10000}};
    auto device = DirectSoundDevice::create(nullptr);
    for (const auto& c : cases) {
        EXPECT_EQ(DirectSoundDevice::volumeToHundredthsDb(c.volume), c.hundredths) << c.volume;
        device->setGlobalVolume(c.volume);
        // Silent volumes are left out since the floor reads back as 1/1024, which is neither 0 nor
        // 0.0005.
        if (c.hundredths > -10000) {
            EXPECT_DOUBLE_EQ(device->getGlobalVolume(), c.volume);
        }
    }
    device->setGlobalVolume(0.5);
    EXPECT_DOUBLE_EQ(device->getGlobalVolume(), 0.5);
}

TEST_F(DirectSoundDeviceTest, RefusesVolumesOutsideZeroToOne) {
    auto device = DirectSoundDevice::create(nullptr);
    // NaN is neither below 0 nor above 1, so a plain test for values outside the range would let
    // it through.
    for (const double volume : {1.5, -0.1, std::nan("")}) {
        EXPECT_THROW(
            {
                try {
                    device->setGlobalVolume(volume);
                } catch (const std::invalid_argument& e) {
                    EXPECT_STREQ(e.what(), "Volume must be between 0.0 and 1.0");
                    // Thrown on so that the outer check sees the type after the inner one has
                    // compared the text.
                    throw;
                }
            },
            std::invalid_argument);
    }
}

TEST_F(DirectSoundDeviceTest, VolumeFailuresReadAsFullAndThrowOnSet) {
    auto device = DirectSoundDevice::create(nullptr);
    // A volume other than 1.0 is set first, so that the 1.0 below can only be the answer to a
    // failed read.
    device->setGlobalVolume(0.25);
    dsound::failCall(dsound::Call::GetVolume, dsound::kErrGeneric, 1);
    EXPECT_DOUBLE_EQ(device->getGlobalVolume(), 1.0);

    testing::LogCapture log("dsound");
    dsound::failCall(dsound::Call::SetVolume, dsound::kErrGeneric, 1);
    EXPECT_THROW(device->setGlobalVolume(0.5), std::runtime_error);
    // The line carries the requested volume, its value in hundredths of a decibel and the result
    // code in hexadecimal.
    EXPECT_TRUE(
        log.contains("Failed to set primary buffer volume to 0.500000 (-1000): 0x80004005"));
}

TEST_F(DirectSoundDeviceTest, EachCreationStepThatFailsThrowsItsMessage) {
    struct StepCase {
        dsound::Call call;
        const char* message;
        // Null for the format step, which throws without logging a line.
        const char* logLine;
    };
    const StepCase cases[] = {
        {dsound::Call::Create, "Failed to create DirectSound device",
         "Failed to create DirectSound device: 0x80004005"},
        {dsound::Call::SetCooperativeLevel, "Failed to set DirectSound co-op level",
         "Failed to set DirectSound co-operative level: 0x80004005"},
        {dsound::Call::CreateSoundBuffer, "Failed to create primary DirectSound buffer",
         "Failed to create primary DirectSoundBuffer: 0x80004005"},
        {dsound::Call::SetFormat, "Failed to set format of primary DirectSound buffer", nullptr},
    };
    for (const auto& c : cases) {
        testing::LogCapture log("dsound");
        dsound::failCall(c.call, dsound::kErrGeneric, 1);
        try {
            // The failure is expected from the constructor itself, so reaching the next line means
            // that the step's result was ignored.
            DirectSoundDevice device(nullptr);
            ADD_FAILURE() << "no failure for " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        if (c.logLine != nullptr) {
            EXPECT_TRUE(log.contains(c.logLine)) << c.logLine;
        }
    }
}

}  // namespace
}  // namespace quorvel
