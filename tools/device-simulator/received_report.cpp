/*
 * Turns what the simulated cameras have received into text lines, leaving out what earlier calls
 * have already printed. It is polled: each call reads the device's records again and compares them
 * with a running index for control objects and a byte count for each camera. The flush at the end
 * lets a reader on a pipe see the lines at once.
 */
#include "received_report.h"

#include "tests/support/device/device_objects.h"

namespace quorvel::tools {
namespace {

std::string valueOf(const testing::device::Control& control, const std::string& name) {
    const auto found = control.parameters.find(name);
    return found == control.parameters.end() ? "-" : found->second;
}

}  // namespace

ReceivedReport::ReceivedReport(testing::device::DeviceSimulator& device,
                               std::vector<std::string> cameras)
    : device_(device), cameras_(std::move(cameras)) {}

void ReceivedReport::printNew(std::ostream& out) {
    printMoves(out);
    printAudio(out);
    out.flush();
}

void ReceivedReport::printMoves(std::ostream& out) {
    const auto controls = device_.received().objects("ctrl");
    // The index also moves past objects that are not PTZ movements, so each is decoded once. This
    // relies on the list only growing at its end.
    for (; controlsSeen_ < controls.size(); ++controlsSeen_) {
        const auto control = testing::device::decodeControl(controls[controlsSeen_].bytes);
        if (!control || control->code != testing::device::kPtzMove) {
            continue;
        }
        out << "ptz " << valueOf(*control, "cameraId") << " pan=" << valueOf(*control, "pan")
            << " tilt=" << valueOf(*control, "tilt") << " zoom=" << valueOf(*control, "zoom")
            << " bearer=" << valueOf(*control, "bearerToken") << "\n";
    }
}

void ReceivedReport::printAudio(std::ostream& out) {
    for (const auto& camera : cameras_) {
        const size_t bytes = device_.controls().backchannels().audio(camera).size();
        // A camera not seen before starts at 0 in the map, so nothing is printed until its first
        // audio arrives.
        if (bytes != audioSeen_[camera]) {
            audioSeen_[camera] = bytes;
            out << "audio " << camera << " " << bytes << "\n";
        }
    }
}

}  // namespace quorvel::tools
