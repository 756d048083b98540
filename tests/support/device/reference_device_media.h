#pragma once

#include <memory>

#include "tests/support/device/simulated_media.h"

namespace quorvel::testing::device {

// The reference clip's pictures and mu-law audio as a simulated device plays them,
// made with the ffmpeg CLI once for the whole program; empty when ffmpeg cannot
// make it.
std::shared_ptr<const SimulatedMedia> referenceDeviceMedia();

// The same clip's pictures alone, for tests that count every sample they play.
std::shared_ptr<const SimulatedMedia> referenceDeviceVideo();

}  // namespace quorvel::testing::device
