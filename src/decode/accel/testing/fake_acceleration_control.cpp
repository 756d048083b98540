/*
 * Keeps the failure settings behind one mutex and hands them out as a copy, so a reader gets the
 * message and the first-packet flag as they stood at one moment, whatever a test changes
 * afterwards.
 */
#include "decode/accel/testing/fake_acceleration_control.h"

#include <utility>

namespace quorvel::ffmpeg::testing {

void FakeAccelerationControl::failCreation(std::string message) {
    const std::lock_guard lock(mutex_);
    settings_.creationFailure = std::move(message);
}

void FakeAccelerationControl::allowCreation() {
    const std::lock_guard lock(mutex_);
    settings_.creationFailure.reset();
}

void FakeAccelerationControl::failFirstPacket(bool fail) {
    const std::lock_guard lock(mutex_);
    settings_.firstPacketFailure = fail;
}

FakeAccelerationControl::Settings FakeAccelerationControl::settings() const {
    const std::lock_guard lock(mutex_);
    return settings_;
}

}  // namespace quorvel::ffmpeg::testing
