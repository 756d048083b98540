// The command-line player run as a user runs it: two simulated cameras for three
// seconds, the last pictures saved, checked with the ffmpeg CLI's ffprobe.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/peer_process.h"
#include "tests/support/peer_required.h"
#include "tests/support/reference_media.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

// Far above the three seconds of play, because the run also makes the simulator's media and saves
// the pictures before it exits.
constexpr std::chrono::seconds kRunDeadline{60};
// What ffprobe says of a saved picture: the simulated cameras' size.
constexpr const char* kPictureSize = "png,320,240\n";

TEST(PlayerRunTest, TwoSimulatedCamerasShowFramesAndSaveTheirLastPictures) {
    // Both tools are checked before the player starts: the simulator's media needs ffmpeg, and the
    // check of the saved pictures needs ffprobe.
    TARVO_REQUIRE_AVAILABLE(testing::referenceMediaAvailable(), testing::kReferenceMediaTool);
    const std::string ffprobe = testing::findProgram("ffprobe");
    TARVO_REQUIRE_AVAILABLE(!ffprobe.empty(), "ffprobe");
    // Has to outlive the probes below, which read the pictures after the player has exited.
    const testing::TempDir directory;

    const testing::ProcessResult run = testing::runProcess(
        {TARVO_PLAYER_PATH, "--seconds", "3", "--cameras", "2", "--save-png", directory.path()},
        kRunDeadline);
    // Zero already means that both cameras showed frames. Stopping here on any other code puts the
    // player's own output in the failure, ahead of the checks that would follow from it.
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("summary: 2 cameras, 3 s: "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("; every camera showed frames"), std::string::npos) << run.output;
    for (const char* camera : {"camera-1", "camera-2"}) {
        SCOPED_TRACE(camera);
        // The form StreamReport::lines gives a line when its prefix is "final ".
        EXPECT_NE(run.output.find(std::string("final ") + camera), std::string::npos);
        const std::string png = directory.file(std::string(camera) + ".png");
        ASSERT_TRUE(std::filesystem::exists(png));
        // Asks for the first video stream only, and p=0 leaves out the section name, so the output
        // is just the three values and a newline and can be compared whole.
        const testing::ProcessResult probe =
            testing::runProcess({ffprobe, "-v", "error", "-select_streams", "v:0", "-show_entries",
                                 "stream=codec_name,width,height", "-of", "csv=p=0", png});
        ASSERT_EQ(probe.exitCode, 0);
        EXPECT_EQ(probe.output, kPictureSize);
    }
}

TEST(PlayerRunTest, RefusesABadCommandLineWithItsUsage) {
    const testing::ProcessResult run =
        testing::runProcess({TARVO_PLAYER_PATH, "--cameras", "none"}, kRunDeadline);
    // "none" is not a whole number, so the parse throws. The code 2 keeps a refused command line
    // apart from the 1 that runPlayer returns when a camera showed nothing.
    EXPECT_EQ(run.exitCode, 2);
}

}  // namespace
}  // namespace quorvel
