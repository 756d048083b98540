#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/device/device_simulator.h"

namespace quorvel::tools {

// Prints, as lines a host's test can wait for, what the simulated cameras have
// received since the last call: each PTZ movement as
// "ptz <camera> pan=<value> tilt=<value> zoom=<value> bearer=<token>" ("-" for an
// axis not sent), and the back-channel audio of each named camera as
// "audio <camera> <bytes so far>" whenever it grew.
class ReceivedReport {
public:
    ReceivedReport(testing::device::DeviceSimulator& device, std::vector<std::string> cameras);

    void printNew(std::ostream& out);

private:
    void printMoves(std::ostream& out);
    void printAudio(std::ostream& out);

    testing::device::DeviceSimulator& device_;
    std::vector<std::string> cameras_;
    size_t controlsSeen_ = 0;
    std::map<std::string, size_t> audioSeen_;
};

}  // namespace quorvel::tools
