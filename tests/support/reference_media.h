#pragma once

#include <string>

#include "tests/support/temp_dir.h"

namespace quorvel::testing {

// One second of reference media made with the ffmpeg CLI: H.264 test pictures,
// 320x240 at 25 pictures a second, as an Annex B stream; and a 440 Hz tone as
// G.711 mu-law, 8 kHz mono. Check
// TARVO_REQUIRE_AVAILABLE(referenceMediaAvailable(), kReferenceMediaTool) first.
struct ReferenceMedia {
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 240;

    std::string h264Path;
    std::string mulawPath;
};

inline constexpr const char* kReferenceMediaTool = "ffmpeg with the libx264 encoder";

// True when ffmpeg is installed and can encode H.264.
bool referenceMediaAvailable();

// Writes both files into `directory`; throws std::runtime_error when ffmpeg fails.
ReferenceMedia makeReferenceMedia(const TempDir& directory);

// Two seconds of the same pictures and tone as an IP camera sends them: H.264
// Main profile with two B-frames between reference pictures, a key picture
// every second with its parameter sets before it, at the same size and rate.
ReferenceMedia makeCameraReferenceMedia(const TempDir& directory);

}  // namespace quorvel::testing
