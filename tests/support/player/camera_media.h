#pragma once

#include <string>

#include "tests/support/temp_dir.h"

namespace quorvel::testing {

// Media as a camera streams it, made with the ffmpeg CLI: H.264 test pictures at
// 25 a second with a key picture each second, as an Annex B stream and the same
// pictures in a Matroska file (which the ffmpeg CLI can loop; it does not loop a raw
// H.264 stream); and a 440 Hz tone as G.711 mu-law, 8 kHz mono. Check
// referenceMediaAvailable() first.
struct CameraMedia {
    static constexpr int kPicturesPerSecond = 25;

    // Which pictures the encoder makes.
    enum class Pictures {
        // Key and predicted pictures only: sent in display order.
        KeyAndPredicted,
        // Three B-frames in a pyramid between the others and sixteen reference
        // pictures: sent in decode order, reordered by the decoder.
        WithBFrames,
    };

    int width = 0;
    int height = 0;
    std::string h264Path;
    std::string containerPath;
    std::string mulawPath;
};

// Writes the files, `seconds` long, into `directory`; throws std::runtime_error
// when ffmpeg fails.
CameraMedia makeCameraMedia(
    const TempDir& directory, int width, int height, int seconds,
    CameraMedia::Pictures pictures = CameraMedia::Pictures::KeyAndPredicted);

}  // namespace quorvel::testing
