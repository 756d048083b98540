/*
 * Makes a test video and a test tone by running ffmpeg three times. The first run encodes the
 * pictures into a container, the second copies the raw stream out of it, and the third makes the
 * audio. A run that fails throws, and the later ones do not start.
 */
#include "tests/support/player/camera_media.h"

#include <chrono>
#include <stdexcept>
#include <vector>

#include "tests/support/peer_process.h"
#include "tests/support/run_process.h"

namespace quorvel::testing {

namespace {

// Applies to each ffmpeg run, not to all three together.
constexpr std::chrono::seconds kEncodeDeadline{120};

// Global options go in front and the output path last, as ffmpeg expects. -nostdin keeps it off
// the test's own input, and -y overwrites an existing file instead of asking.
void runFfmpeg(std::vector<std::string> arguments, const std::string& output) {
    const std::string ffmpeg = findProgram("ffmpeg");
    if (ffmpeg.empty()) {
        throw std::runtime_error("ffmpeg is not installed");
    }
    arguments.insert(arguments.begin(),
                     {ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y"});
    arguments.push_back(output);
    if (runProcess(arguments, kEncodeDeadline).exitCode != 0) {
        throw std::runtime_error("ffmpeg could not make " + output);
    }
}

}  // namespace

CameraMedia makeCameraMedia(const TempDir& directory, int width, int height, int seconds,
                            CameraMedia::Pictures pictures) {
    CameraMedia media;
    media.width = width;
    media.height = height;
    media.h264Path = directory.file("camera.h264");
    media.containerPath = directory.file("camera.mkv");
    media.mulawPath = directory.file("camera.ulaw");
    const std::string rate = std::to_string(CameraMedia::kPicturesPerSecond);
    const std::string length = std::to_string(seconds);
    // The key picture interval is counted in pictures, so using the rate, 25, makes it one second.
    std::vector<std::string> encoder = {"-c:v", "libx264", "-g", rate};
    if (pictures == CameraMedia::Pictures::WithBFrames) {
        // b-adapt=0 stops the encoder from choosing the number of B-frames by content, so the
        // pattern stays regular.
        encoder.insert(encoder.end(),
                       {"-bf", "3", "-refs", "16", "-x264-params", "b-adapt=0:b-pyramid=normal"});
    } else {
        encoder.insert(encoder.end(), {"-bf", "0"});
    }
    std::vector<std::string> encode = {
        "-f",
        "lavfi",
        "-i",
        "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=" + rate,
        "-t",
        length};
    encode.insert(encode.end(), encoder.begin(), encoder.end());
    // The test source is RGB; without this the encoder could pick a format with full colour
    // resolution, which many H.264 decoders refuse. 4:2:0 needs an even width and height.
    encode.insert(encode.end(), {"-pix_fmt", "yuv420p"});
    runFfmpeg(encode, media.containerPath);
    // The stream out of the container: the same pictures, with their times.
    runFfmpeg({"-i", media.containerPath, "-c", "copy", "-bsf:v", "h264_mp4toannexb", "-f", "h264"},
              media.h264Path);
    // Raw mu-law has no header and one byte per sample, so four seconds make 32000 bytes.
    runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", length, "-f",
               "mulaw", "-ar", "8000", "-ac", "1"},
              media.mulawPath);
    return media;
}

}  // namespace quorvel::testing
