/*
 * Tests the option parser by calling it directly, and the simulator program by starting it as a
 * child process. The tests that need a running simulator learn its port from its output and
 * connect a DeviceClient to it. One checks that the program serves and then stops cleanly in both
 * ways; the other fetches the whole recording, puts its pictures together again from the samples,
 * and checks their count, order, times and parameter sets.
 */
#include <algorithm>
#include <csignal>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "simulator_options.h"
#include "tests/support/child_process.h"
#include "tests/support/device/device_client.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/peer_required.h"
#include "tests/support/reference_media.h"

namespace quorvel::tools {
namespace {

using testing::ChildProcess;

TEST(SimulatorOptionsTest, ParsesEveryOptionAndRefusesWhatItCannotUse) {
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    };
    // An empty error stands for arguments that must be accepted. The second entry is parsed again
    // after the loop to check its values, so it has to keep its place.
    const Case cases[] = {
        {{}, ""},
        {{"--port", "4000", "--cameras", "4", "--media", "/m", "--mode", "live", "--ignore-stdin",
          "--web", "--report"},
         ""},
        {{"--port", "65536"}, "--port wants a number from 0 to 65535, not \"65536\""},
        {{"--port", "12x"}, "--port wants a number from 0 to 65535, not \"12x\""},
        {{"--cameras", "0"}, "--cameras wants a number from 1 to 64, not \"0\""},
        {{"--cameras", "65"}, "--cameras wants a number from 1 to 64, not \"65\""},
        {{"--mode", "paused"}, "--mode wants live, recorded or both, not \"paused\""},
        {{"--media"}, "--media wants a value"},
        {{"--host", "10.0.0.1", "--port", "4000"},
         "--host listens on a free port and takes no --port"},
        {{"--verbose"}, "unknown option \"--verbose\""},
    };
    for (const auto& c : cases) {
        // A fresh string for each case, because the parser leaves the error alone when it succeeds
        // and an earlier message would remain.
        std::string error;
        const auto options = parseSimulatorOptions(c.arguments, error);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(options.has_value(), c.error.empty()) << c.error;
    }
    std::string error;
    const auto options = parseSimulatorOptions(cases[1].arguments, error);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->port, 4000);
    EXPECT_EQ(options->mediaDirectory, "/m");
    EXPECT_EQ(options->mode, SimulatorOptions::Mode::Live);
    EXPECT_TRUE(options->ignoreStdin);
    EXPECT_TRUE(options->web);
    EXPECT_TRUE(options->report);
    EXPECT_TRUE(options->host.empty());
    const auto hosted = parseSimulatorOptions({"--host", "10.0.0.1"}, error);
    ASSERT_TRUE(hosted) << error;
    EXPECT_EQ(hosted->host, "10.0.0.1");
    EXPECT_EQ(simulatedCameraIds(*options),
              (std::vector<std::string>{"camera-1", "camera-2", "camera-3", "camera-4"}));
}

// The program parses its options before it loads or makes media, so this test needs no reference
// media.
TEST(SimulatorOptionsTest, BadCommandLineEndsTheProgramWithItsUsage) {
    ChildProcess tool({TARVO_DEVICE_SIMULATOR_TOOL, "--cameras", "none"});
    EXPECT_EQ(tool.waitExit(), 2);
    EXPECT_NE(tool.output().find("usage: tarvo_device_simulator"), std::string::npos);
}

// The port the program printed, or 0.
int listeningPort(ChildProcess& tool) {
    // The program prints this line only after its media is loaded or made, hence the long timeout.
    if (!tool.waitForOutput("listening on port ", std::chrono::seconds(60))) {
        return 0;
    }
    tool.waitForOutput("\n");
    std::smatch match;
    const std::string output = tool.output();
    // The newline in the pattern proves that the number is complete: output cut off after
    // "listening on port 40" must not be taken for port 40.
    const std::regex line("listening on port ([0-9]+)\n");
    return std::regex_search(output, match, line) ? std::stoi(match[1]) : 0;
}

TEST(DeviceSimulatorToolTest, ServesConnectionsOnItsPortUntilStoppedBySignalOrStdin) {
    TARVO_REQUIRE_AVAILABLE(testing::referenceMediaAvailable(), testing::kReferenceMediaTool);
    enum class Stop { Terminate, CloseStdin };
    for (const Stop stop : {Stop::Terminate, Stop::CloseStdin}) {
        // A port picked here shows that --port is obeyed, where the media test below leaves the
        // choice to the program.
        const int chosen = testing::freePort(testing::Transport::Tcp);
        ChildProcess tool({TARVO_DEVICE_SIMULATOR_TOOL, "--port", std::to_string(chosen),
                           "--cameras", "2", "--mode", "recorded"});
        ASSERT_EQ(listeningPort(tool), chosen) << tool.output();
        EXPECT_NE(tool.output().find("camera camera-2\n"), std::string::npos);
        EXPECT_NE(tool.output().find("recording from 1700000000000000 us"), std::string::npos);
        testing::device::DeviceClient client(chosen);
        EXPECT_TRUE(client.connected());
        // The program blocks SIGTERM and reads it from a signalfd, so it ends by returning 0 and
        // is not killed by the signal.
        if (stop == Stop::Terminate) {
            ::kill(tool.pid(), SIGTERM);
        } else {
            // Its next read of stdin then returns 0, which ends the wait just as a signal does.
            tool.closeInput();
        }
        EXPECT_EQ(tool.waitExit(), 0) << tool.output();
        EXPECT_NE(tool.output().find("stopping"), std::string::npos);
    }
}

// The objects of a recorded stream from the start of the recording, to its end.
std::vector<testing::device::Bytes> recordedStream(testing::device::DeviceClient& client) {
    using namespace testing::device;
    // The start time equals the beginning of the recording that the tool prints, so the stream
    // covers it from the first picture.
    Control start;
    start.code = kStartStream;
    start.sequence = 1;
    // No acknowledgements: everything goes out at once.
    start.parameters = {{"startTime", "1700000000000000"}, {"cookie", "1"}, {"maxinflight", "0"}};
    std::vector<Bytes> objects;
    if (!client.send(encode(start))) {
        return objects;
    }
    // The limit ends the loop should the end marker never come. A failed receive ends it too, and
    // the caller gets what had arrived, so a broken stream shows up as a wrong picture count.
    for (size_t n = 0; n < 10'000; ++n) {
        const auto object = client.receiveObject();
        if (!object) {
            break;
        }
        objects.push_back(*object);
        const auto control = decodeControl(*object);
        if (control && control->code == kNoMoreData) {
            break;
        }
    }
    return objects;
}

TEST(DeviceSimulatorToolTest, DefaultMediaIsWhatAnIpCameraSends) {
    using namespace testing::device;
    TARVO_REQUIRE_AVAILABLE(testing::referenceMediaAvailable(), testing::kReferenceMediaTool);
    ChildProcess tool({TARVO_DEVICE_SIMULATOR_TOOL, "--mode", "recorded"});
    const int port = listeningPort(tool);
    ASSERT_NE(port, 0) << tool.output();
    std::smatch recording;
    const std::string output = tool.output();
    ASSERT_TRUE(std::regex_search(output, recording,
                                  std::regex("recording from ([0-9]+) us, ([0-9]+) pictures")));
    // The tool's own account of its recording is what the received pictures are measured against.
    const int64_t begin = std::stoll(recording[1]);
    const size_t recorded = std::stoul(recording[2]);
    DeviceClient client(port);
    ASSERT_TRUE(client.connected());
    std::optional<VideoInfo> size;
    std::optional<Track> track;
    // Each picture's NAL unit types and time.
    struct Picture {
        std::vector<int> units;
        bool key = false;
        int64_t time = 0;
    };
    // Samples are added to the last picture, and one with frameEnd opens the next. The list
    // therefore starts with an empty picture and ends with a spare one, which pop_back() removes
    // after the loop.
    std::vector<Picture> pictures(1);
    for (const Bytes& object : recordedStream(client)) {
        if (tagOf(object) == "vinf") {
            size = decodeVideoInfo(object);
        } else if (tagOf(object) == "trak" && decodeTrack(object)->mediaType == kVideo) {
            track = decodeTrack(object);
        }
        // Samples that come before the video track's description, or belong to another track, are
        // passed over.
        const auto sample = tagOf(object) == "smpl" ? decodeSample(object) : std::nullopt;
        if (!sample || !track || sample->trackId != track->trackId) {
            continue;
        }
        // The low five bits of an H.264 unit's first byte are its type: 0x67 gives 7, a sequence
        // parameter set, and 0x68 gives 8, a picture parameter set.
        pictures.back().units.push_back(sample->payload.at(0) & 0x1F);
        // Each sample overwrites these two, so the last sample of a picture decides them.
        pictures.back().key = sample->clean;
        pictures.back().time = sample->time;
        if (sample->frameEnd) {
            pictures.emplace_back();
        }
    }
    pictures.pop_back();
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->width, 320u);
    EXPECT_EQ(size->height, 240u);
    ASSERT_EQ(pictures.size(), recorded);

    // 25 a second, sent in decode order: B-frames go out after the picture
    // they precede.
    std::vector<int64_t> times;
    bool reordered = false;
    for (size_t i = 0; i < pictures.size(); ++i) {
        times.push_back(pictures[i].time);
        // One step back in time is enough: times of 0, 80,000 and 40,000 would set this at the
        // third picture.
        reordered = reordered || (i > 0 && pictures[i].time < pictures[i - 1].time);
    }
    EXPECT_TRUE(reordered);
    // Sorting turns sending order into display order, in which neighbours must be 1/25 s, or
    // 40,000 us, apart: picture 3 belongs at begin + 120,000.
    std::sort(times.begin(), times.end());
    for (size_t i = 0; i < times.size(); ++i) {
        ASSERT_EQ(times[i], begin + static_cast<int64_t>(i) * 40'000) << "picture " << i;
    }
    // A key picture every second, each with its parameter sets in band before it.
    for (size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        // The index counts in sending order here: pictures 0, 25, 50 and so on must be key
        // pictures, and those between must not.
        EXPECT_EQ(pictures[i].key, i % 25 == 0);
        if (pictures[i].key) {
            // Two parameter sets and at least one unit of the picture itself; the check also
            // guards the indexing below.
            ASSERT_GE(pictures[i].units.size(), 3u);
            EXPECT_EQ(pictures[i].units[0], 7);
            EXPECT_EQ(pictures[i].units[1], 8);
        }
    }
}

}  // namespace
}  // namespace quorvel::tools
