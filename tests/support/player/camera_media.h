#pragma once

#include <string>

#include "tests/support/temp_dir.h"

namespace quorvel::testing {

// Media as a camera streams it, made with the ffmpeg CLI: H.264 test pictures at
// 25 a second with a key picture each second and no B-frames (the protocol carries
// one time per picture, its presentation time, so a camera sends pictures in
// display order), as an Annex B stream; and a 440 Hz tone as G.711 mu-law, 8 kHz
// mono. Check referenceMediaAvailable() first.
struct CameraMedia {
    static constexpr int kPicturesPerSecond = 25;

    int width = 0;
    int height = 0;
    std::string h264Path;
    std::string mulawPath;
};

// Writes both files, `seconds` long, into `directory`; throws std::runtime_error
// when ffmpeg fails.
CameraMedia makeCameraMedia(const TempDir& directory, int width, int height, int seconds);

}  // namespace quorvel::testing
