#include <csignal>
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

TEST(SimulatorOptionsTest, BadCommandLineEndsTheProgramWithItsUsage) {
    ChildProcess tool({TARVO_DEVICE_SIMULATOR_TOOL, "--cameras", "none"});
    EXPECT_EQ(tool.waitExit(), 2);
    EXPECT_NE(tool.output().find("usage: tarvo_device_simulator"), std::string::npos);
}

// The port the program printed, or 0.
int listeningPort(ChildProcess& tool) {
    if (!tool.waitForOutput("listening on port ", std::chrono::seconds(60))) {
        return 0;
    }
    tool.waitForOutput("\n");
    std::smatch match;
    const std::string output = tool.output();
    const std::regex line("listening on port ([0-9]+)\n");
    return std::regex_search(output, match, line) ? std::stoi(match[1]) : 0;
}

TEST(DeviceSimulatorToolTest, ServesConnectionsOnItsPortUntilStoppedBySignalOrStdin) {
    TARVO_REQUIRE_AVAILABLE(testing::referenceMediaAvailable(), testing::kReferenceMediaTool);
    enum class Stop { Terminate, CloseStdin };
    for (const Stop stop : {Stop::Terminate, Stop::CloseStdin}) {
        const int chosen = testing::freePort(testing::Transport::Tcp);
        ChildProcess tool({TARVO_DEVICE_SIMULATOR_TOOL, "--port", std::to_string(chosen),
                           "--cameras", "2", "--mode", "recorded"});
        ASSERT_EQ(listeningPort(tool), chosen) << tool.output();
        EXPECT_NE(tool.output().find("camera camera-2\n"), std::string::npos);
        EXPECT_NE(tool.output().find("recording from 1700000000000000 us"), std::string::npos);
        testing::device::DeviceClient client(chosen);
        EXPECT_TRUE(client.connected());
        if (stop == Stop::Terminate) {
            ::kill(tool.pid(), SIGTERM);
        } else {
            tool.closeInput();
        }
        EXPECT_EQ(tool.waitExit(), 0) << tool.output();
        EXPECT_NE(tool.output().find("stopping"), std::string::npos);
    }
}

}  // namespace
}  // namespace quorvel::tools
