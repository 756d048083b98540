#include "tests/support/reference_media.h"

#include <chrono>
#include <stdexcept>
#include <vector>

#include "tests/support/peer_process.h"
#include "tests/support/run_process.h"

namespace quorvel::testing {

namespace {

constexpr std::chrono::seconds kEncodeDeadline{60};

void runFfmpeg(std::vector<std::string> arguments, const std::string& output) {
    const std::string ffmpeg = findProgram("ffmpeg");
    if (ffmpeg.empty()) {
        throw std::runtime_error("ffmpeg is not installed");
    }
    arguments.insert(arguments.begin(),
                     {ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y"});
    arguments.push_back(output);
    const ProcessResult result = runProcess(arguments, kEncodeDeadline);
    if (result.exitCode != 0) {
        throw std::runtime_error("ffmpeg could not make " + output + " (exit " +
                                 std::to_string(result.exitCode) + ")");
    }
}

}  // namespace

bool referenceMediaAvailable() {
    const std::string ffmpeg = findProgram("ffmpeg");
    if (ffmpeg.empty()) {
        return false;
    }
    const ProcessResult encoders =
        runProcess({ffmpeg, "-nostdin", "-hide_banner", "-encoders"}, kEncodeDeadline);
    return encoders.exitCode == 0 && encoders.output.find(" libx264 ") != std::string::npos;
}

ReferenceMedia makeReferenceMedia(const TempDir& directory) {
    ReferenceMedia media;
    media.h264Path = directory.file("reference.h264");
    media.mulawPath = directory.file("reference.ulaw");
    const std::string size =
        std::to_string(ReferenceMedia::kWidth) + "x" + std::to_string(ReferenceMedia::kHeight);
    runFfmpeg({"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=25", "-t", "1", "-c:v",
               "libx264", "-pix_fmt", "yuv420p", "-bsf:v", "h264_mp4toannexb", "-f", "h264"},
              media.h264Path);
    runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", "1", "-f", "mulaw",
               "-ar", "8000", "-ac", "1"},
              media.mulawPath);
    return media;
}

}  // namespace quorvel::testing
