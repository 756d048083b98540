// The device simulator as a program of its own, for hosts and managed tests that
// start it as a separate process: it serves every camera it names with the same
// media, by default made as an IP camera sends it, live, recorded or both, over TCP and, when
// asked, its web side, until SIGTERM, SIGINT or the end of its stdin.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "received_report.h"
#include "simulator_options.h"
#include "tests/support/device/device_simulator.h"
#include "tests/support/device/device_web_server.h"
#include "tests/support/reference_media.h"
#include "tests/support/temp_dir.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

std::shared_ptr<const device::SimulatedMedia> loadMedia(const tools::SimulatorOptions& options,
                                                        std::optional<TempDir>& made) {
    ReferenceMedia files;
    if (options.mediaDirectory.empty()) {
        made.emplace();
        files = makeCameraReferenceMedia(*made);
    } else {
        files.h264Path = options.mediaDirectory + "/reference.h264";
        files.mulawPath = options.mediaDirectory + "/reference.ulaw";
    }
    auto media = std::make_shared<device::SimulatedMedia>();
    media->loadH264(files.h264Path);
    media->loadMulaw(files.mulawPath);
    return media;
}

device::StreamOptions streamOptions(const tools::SimulatorOptions& options,
                                    const device::SimulatedMedia& media) {
    device::StreamOptions stream;
    using Mode = tools::SimulatorOptions::Mode;
    stream.liveLoop = options.mode != Mode::Recorded;
    if (options.mode != Mode::Live) {
        stream.timeline = device::RecordedTimeline{};
        // Recorded at the media's own rate, to the nearest whole picture a second.
        const auto rate = media.pictureRate();
        stream.timeline->picturesPerSecond =
            std::max(1u, (rate.numerator + rate.denominator / 2) / rate.denominator);
    }
    return stream;
}

// How often what the cameras received is reported.
constexpr int kReportIntervalMs = 50;

// Blocks until SIGTERM or SIGINT arrives, or stdin ends (unless ignored),
// reporting what the cameras received meanwhile when there is a report.
void waitForStop(const tools::SimulatorOptions& options, int signals,
                 tools::ReceivedReport* report) {
    pollfd waiting[2] = {{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const nfds_t count = options.ignoreStdin ? 1 : 2;
    for (;;) {
        const int ready = ::poll(waiting, count, report != nullptr ? kReportIntervalMs : -1);
        if (report != nullptr) {
            report->printNew(std::cout);
        }
        if (ready <= 0) {
            continue;
        }
        if (waiting[0].revents != 0) {
            return;
        }
        char buffer[256];
        if (waiting[1].revents != 0 && ::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            return;
        }
    }
}

std::unique_ptr<device::DeviceSimulator> makeSimulator(const tools::SimulatorOptions& options) {
    if (!options.host.empty()) {
        return std::make_unique<device::DeviceSimulator>(options.host);
    }
    return options.port == 0 ? std::make_unique<device::DeviceSimulator>()
                             : std::make_unique<device::DeviceSimulator>(options.port);
}

int blockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    return ::signalfd(-1, &set, SFD_CLOEXEC);
}

int run(const tools::SimulatorOptions& options) {
    const int signals = blockStopSignals();
    std::optional<TempDir> madeMedia;
    const auto media = loadMedia(options, madeMedia);
    auto simulator = makeSimulator(options);
    const auto stream = streamOptions(options, *media);
    simulator->streamOnStart(media, stream);
    for (const auto& camera : tools::simulatedCameraIds(options)) {
        std::cout << "camera " << camera << "\n";
    }
    if (stream.timeline) {
        std::cout << "recording from " << stream.timeline->begin << " us, "
                  << stream.timeline->pictures << " pictures\n";
    }
    std::unique_ptr<device::DeviceWebServer> web;
    if (options.web) {
        web = std::make_unique<device::DeviceWebServer>(*simulator);
        std::cout << "web on port " << web->port() << "\n";
    }
    std::optional<tools::ReceivedReport> report;
    if (options.report) {
        report.emplace(*simulator, tools::simulatedCameraIds(options));
    }
    std::cout << "listening on port " << simulator->port() << std::endl;
    waitForStop(options, signals, report ? &*report : nullptr);
    std::cout << "stopping" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    const auto options =
        tools::parseSimulatorOptions(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::cerr << error << "\n" << tools::kSimulatorUsage;
        return 2;
    }
    try {
        return run(*options);
    } catch (const std::exception& e) {
        std::cerr << "device simulator: " << e.what() << "\n";
        return 1;
    }
}
