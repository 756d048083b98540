/*
 * Makes the reference pictures and tone by running the ffmpeg command line twice, once per output
 * file, from its built-in test sources. Both public makers go through one helper and differ only
 * in length and encoder options. They write the same two file names, so a second call on the same
 * directory replaces the first call's files.
 */
#include "tests/support/reference_media.h"

#include <chrono>
#include <stdexcept>
#include <vector>

#include "tests/support/peer_process.h"
#include "tests/support/run_process.h"

namespace quorvel::testing {

namespace {

// Applies to each ffmpeg run on its own, so one pair of files may take up to twice this.
constexpr std::chrono::seconds kEncodeDeadline{60};

void runFfmpeg(std::vector<std::string> arguments, const std::string& output) {
    const std::string ffmpeg = findProgram("ffmpeg");
    if (ffmpeg.empty()) {
        throw std::runtime_error("ffmpeg is not installed");
    }
    // The program path must come first, since the runner starts the first argument. With -y an
    // existing output is overwritten instead of ffmpeg refusing it.
    arguments.insert(arguments.begin(),
                     {ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y"});
    arguments.push_back(output);
    const ProcessResult result = runProcess(arguments, kEncodeDeadline);
    // A run killed at the deadline reports -1 and so throws here too.
    if (result.exitCode != 0) {
        throw std::runtime_error("ffmpeg could not make " + output + " (exit " +
                                 std::to_string(result.exitCode) + ")");
    }
}

// The test pictures and tone, `seconds` long, the pictures encoded with
// `videoOptions` besides the codec and pixel format.
ReferenceMedia makeMedia(const TempDir& directory, const std::string& seconds,
                         const std::vector<std::string>& videoOptions) {
    ReferenceMedia media;
    media.h264Path = directory.file("reference.h264");
    media.mulawPath = directory.file("reference.ulaw");
    const std::string size =
        std::to_string(ReferenceMedia::kWidth) + "x" + std::to_string(ReferenceMedia::kHeight);
    std::vector<std::string> video{
        "-f",      "lavfi",    "-i",     "testsrc=size=" + size + ":rate=25", "-t", seconds, "-c:v",
        "libx264", "-pix_fmt", "yuv420p"};
    // ffmpeg applies options to the next output named, so these must go in before the output path
    // that runFfmpeg appends last.
    video.insert(video.end(), videoOptions.begin(), videoOptions.end());
    video.insert(video.end(), {"-bsf:v", "h264_mp4toannexb", "-f", "h264"});
    runFfmpeg(video, media.h264Path);
    runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", seconds, "-f",
               "mulaw", "-ar", "8000", "-ac", "1"},
              media.mulawPath);
    return media;
}

}  // namespace

bool referenceMediaAvailable() {
    const std::string ffmpeg = findProgram("ffmpeg");
    if (ffmpeg.empty()) {
        return false;
    }
    const ProcessResult encoders =
        runProcess({ffmpeg, "-nostdin", "-hide_banner", "-encoders"}, kEncodeDeadline);
    // The spaces around the name make it match as a whole word, so a listing with only libx264rgb
    // does not count.
    return encoders.exitCode == 0 && encoders.output.find(" libx264 ") != std::string::npos;
}

ReferenceMedia makeReferenceMedia(const TempDir& directory) {
    return makeMedia(directory, "1", {});
}

ReferenceMedia makeCameraReferenceMedia(const TempDir& directory) {
    // Fixed B-frames without a pyramid, a fixed key interval and the headers
    // repeated, as a camera's encoder keeps them, whatever x264's defaults are.
    return makeMedia(
        directory, "2",
        {"-profile:v", "main", "-bf", "2", "-b_strategy", "0", "-g", "25", "-keyint_min", "25",
         "-sc_threshold", "0", "-x264-params", "b-pyramid=none:repeat-headers=1"});
}

}  // namespace quorvel::testing
