/*
 * Turns the simulator's command line into options, or into one message about the first thing wrong
 * with it. Arguments are taken from left to right: a flag stands alone, while other known options
 * consume the argument after them. The clash between --host and --port is checked after the loop,
 * so their order does not matter.
 */
#include "simulator_options.h"

#include <charconv>

namespace quorvel::tools {

const char* const kSimulatorUsage =
    "usage: tarvo_device_simulator [--port N | --host IPV4] [--cameras N] [--media DIR]\n"
    "                              [--mode live|recorded|both] [--web] [--report]\n"
    "                              [--ignore-stdin]\n";

namespace {

// Comparing with the end refuses trailing text: "12x" yields 12 but stops at the x. A number too
// large for an int fails in from_chars, and "65536" parses but fails the range check. The value
// may already be overwritten when this returns false, so callers must then drop the options.
bool parseNumber(const std::string& text, int low, int high, int& value) {
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return result.ec == std::errc() && result.ptr == end && value >= low && value <= high;
}

std::optional<SimulatorOptions::Mode> parseMode(const std::string& text) {
    if (text == "live") {
        return SimulatorOptions::Mode::Live;
    }
    if (text == "recorded") {
        return SimulatorOptions::Mode::Recorded;
    }
    if (text == "both") {
        return SimulatorOptions::Mode::Both;
    }
    return std::nullopt;
}

// Applies one option that takes a value; false with `error` set when it cannot.
bool applyValue(const std::string& name, const std::string& value, SimulatorOptions& options,
                std::string& error) {
    if (name == "--port") {
        if (!parseNumber(value, 0, 65535, options.port)) {
            error = "--port wants a number from 0 to 65535, not \"" + value + "\"";
            return false;
        }
    } else if (name == "--cameras") {
        if (!parseNumber(value, 1, SimulatorOptions::kMaxCameras, options.cameras)) {
            error = "--cameras wants a number from 1 to " +
                    std::to_string(SimulatorOptions::kMaxCameras) + ", not \"" + value + "\"";
            return false;
        }
    } else if (name == "--media") {
        options.mediaDirectory = value;
    } else if (name == "--host") {
        options.host = value;
    } else {
        // Only --mode is left here, since takesValue() has filtered the names. A new option with a
        // value needs its own branch above as well as an entry there, or its value would be read
        // as a mode.
        const auto mode = parseMode(value);
        if (!mode) {
            error = "--mode wants live, recorded or both, not \"" + value + "\"";
            return false;
        }
        options.mode = *mode;
    }
    return true;
}

// The option that is a flag of its own, or null.
bool* flagNamed(const std::string& name, SimulatorOptions& options) {
    if (name == "--ignore-stdin") {
        return &options.ignoreStdin;
    }
    if (name == "--web") {
        return &options.web;
    }
    return name == "--report" ? &options.report : nullptr;
}

bool takesValue(const std::string& name) {
    return name == "--port" || name == "--host" || name == "--cameras" || name == "--media" ||
           name == "--mode";
}

}  // namespace

std::optional<SimulatorOptions> parseSimulatorOptions(const std::vector<std::string>& arguments,
                                                      std::string& error) {
    SimulatorOptions options;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        // The pointer leads into the local options, so setting a flag twice changes nothing more.
        if (bool* flag = flagNamed(name, options)) {
            *flag = true;
            continue;
        }
        if (!takesValue(name)) {
            error = "unknown option \"" + name + "\"";
            return std::nullopt;
        }
        // Must come before the ++i below, which would otherwise read past the end.
        if (i + 1 == arguments.size()) {
            error = name + " wants a value";
            return std::nullopt;
        }
        // The next argument is taken whatever it looks like: "--media --web" sets the directory to
        // "--web" and leaves the web flag off.
        if (!applyValue(name, arguments[++i], options, error)) {
            return std::nullopt;
        }
    }
    // Port 0 is the same as no port given, so --host together with "--port 0" is accepted.
    if (!options.host.empty() && options.port != 0) {
        error = "--host listens on a free port and takes no --port";
        return std::nullopt;
    }
    return options;
}

std::vector<std::string> simulatedCameraIds(const SimulatorOptions& options) {
    std::vector<std::string> ids;
    // Numbering starts at 1: two cameras give "camera-1" and "camera-2".
    for (int i = 1; i <= options.cameras; ++i) {
        ids.push_back("camera-" + std::to_string(i));
    }
    return ids;
}

}  // namespace quorvel::tools
