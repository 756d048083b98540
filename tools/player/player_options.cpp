/*
 * Reads the command line as flags followed by their values, from left to right, into a
 * PlayerOptions. The first bad argument ends the parse with std::invalid_argument. The camera
 * count, the duration, the port and the seconds form of the start time share one range-checked
 * number reader. A start time given in seconds stays relative here and becomes a moment only when
 * PlayFrom::resolve is handed the current time.
 */
#include "tools/player/player_options.h"

#include <charconv>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>

namespace quorvel {

namespace {

int parseWhole(const std::string& option, const std::string& text, int low, int high) {
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // The conversion must reach the end of the text: "2x" yields 2 but stops at the x, so it is
    // refused. A number too large for int comes back as an error, not as a wrapped value that
    // could pass the range test.
    if (text.empty() || error != std::errc() || stop != end || value < low || value > high) {
        throw std::invalid_argument(option + " takes a whole number from " + std::to_string(low) +
                                    " to " + std::to_string(high) + ", not '" + text + "'");
    }
    return value;
}

DeviceAddress parseDevice(const std::string& text) {
    // Splits at the last colon, so with more than one the extras stay in the host part, where
    // inet_pton refuses them.
    const auto colon = text.rfind(':');
    const std::string what = "--device takes IPV4-ADDRESS:PORT, not '" + text + "'";
    if (colon == std::string::npos) {
        throw std::invalid_argument(what);
    }
    DeviceAddress device;
    device.host = text.substr(0, colon);
    in_addr address{};
    // Only a dotted IPv4 address passes; a host name is refused, not looked up. The binary address
    // is dropped and the text kept.
    if (inet_pton(AF_INET, device.host.c_str(), &address) != 1) {
        throw std::invalid_argument(what);
    }
    device.port = parseWhole("--device's port", text.substr(colon + 1), 1, 65535);
    return device;
}

}  // namespace

PlayFrom parsePlayFrom(const std::string& text) {
    PlayFrom from;
    // Digits alone mean seconds, so "2026" is 2026 seconds ago and not a year. A sign makes the
    // text fall through to the date form, which refuses it.
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
        // The limit is 86400 * 365 = 31536000 seconds, or 365 days, which fits an int.
        from.secondsBeforeNow = parseWhole("--from", text, 0, PlayerOptions::kMaxSeconds * 365);
        return from;
    }
    std::tm fields{};
    std::istringstream in(text);
    in >> std::get_time(&fields, "%Y-%m-%dT%H:%M:%S");
    if (in.fail()) {
        throw std::invalid_argument(
            "--from takes YYYY-MM-DDTHH:MM:SS (UTC) or seconds before now, not '" + text + "'");
    }
    std::string rest;
    in >> rest;
    // An offset such as "+01:00" lands in rest and is refused; ignoring it would start playback an
    // hour off.
    if (!rest.empty() && rest != "Z") {
        throw std::invalid_argument("--from: '" + rest + "' after the time; only Z may follow");
    }
    // timegm reads the fields as UTC whatever the machine's time zone, where mktime would apply
    // the local one.
    const std::time_t seconds = timegm(&fields);
    // Must come before the cast below, which would turn a negative count into a huge unsigned one.
    if (seconds < 0) {
        throw std::invalid_argument("--from: '" + text + "' is before 1970");
    }
    from.at = Time::fromSeconds(static_cast<uint64_t>(seconds));
    return from;
}

PlayerOptions parsePlayerOptions(const std::vector<std::string>& arguments) {
    PlayerOptions options;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "--help" || option == "-h") {
            // Help takes no value and does not stop the parse, so a bad argument after it still
            // throws.
            options.help = true;
            continue;
        }
        if (option.rfind("--", 0) != 0) {
            throw std::invalid_argument("unexpected argument '" + option + "'");
        }
        // Guards the read of the next element below. It runs before the name is looked at, so an
        // unknown flag in last place is also told that it needs a value.
        if (i + 1 == arguments.size()) {
            throw std::invalid_argument(option + " needs a value");
        }
        // Stepping i here keeps the loop from taking the value for a flag. When an option is
        // repeated, the last value wins.
        const std::string& value = arguments[++i];
        if (option == "--cameras") {
            options.cameras = parseWhole(option, value, 1, PlayerOptions::kMaxCameras);
        } else if (option == "--seconds") {
            options.seconds = parseWhole(option, value, 1, PlayerOptions::kMaxSeconds);
        } else if (option == "--from") {
            options.from = parsePlayFrom(value);
        } else if (option == "--device") {
            options.device = parseDevice(value);
        } else if (option == "--save-png") {
            if (value.empty()) {
                throw std::invalid_argument("--save-png needs a directory");
            }
            options.savePngDirectory = value;
        } else {
            throw std::invalid_argument("unknown option '" + option + "'");
        }
    }
    return options;
}

std::string playerUsage() {
    // The limit of 64 and the defaults are typed out here, so a change to kMaxCameras or to the
    // initialisers in PlayerOptions needs the same change in this text.
    return "usage: tarvo_player [--cameras K] [--seconds N] [--from TIME|SECONDS]\n"
           "                    [--device IPV4-ADDRESS:PORT] [--save-png DIR]\n"
           "  --cameras K    cameras to play, 1 to 64 (default 1)\n"
           "  --seconds N    how long to play (default 10)\n"
           "  --from T       play the recording from T, YYYY-MM-DDTHH:MM:SS in UTC or\n"
           "                 seconds before now, instead of live\n"
           "  --device A:P   play a device at A:P instead of the built-in simulator\n"
           "  --save-png DIR on exit, the last frame of camera k as DIR/camera-<k>.png\n";
}

}  // namespace quorvel
