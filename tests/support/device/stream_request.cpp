/*
 * Turns the text parameters of a StartStream into typed fields, choosing the form first because it
 * decides which direction parameter is read.
 */
#include "tests/support/device/stream_request.h"

#include <charconv>

namespace quorvel::testing::device {

namespace {

// The parameter `key` as a decimal number of type T, when it is one.
template <typename T>
std::optional<T> number(const Control& request, const std::string& key) {
    const auto found = request.parameters.find(key);
    if (found == request.parameters.end()) {
        return std::nullopt;
    }
    const std::string& text = found->second;
    T value{};
    // The whole text must be consumed: "12x", an empty text, a leading space and a value too large
    // for T all give nothing.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::string text(const Control& request, const std::string& key) {
    const auto found = request.parameters.find(key);
    return found == request.parameters.end() ? std::string() : found->second;
}

}  // namespace

StreamRequest StreamRequest::read(const Control& request) {
    StreamRequest read;
    // Key pictures win when a request has both "iframe" "1" and "startTime" "now".
    if (text(request, "iframe") == "1") {
        read.form = Form::KeyPictures;
    } else if (text(request, "startTime") == "now") {
        read.form = Form::Live;
    }
    // Parsed at 64 bits and then cut, so 65537 becomes 1; parsing straight to 16 bits would reject
    // it.
    if (const auto cookie = number<uint64_t>(request, "cookie")) {
        read.cookie = static_cast<uint16_t>(*cookie);
    }
    read.maxInFlight = number<uint32_t>(request, "maxinflight");
    // "now" does not parse as a number, which leaves this empty for a live request.
    read.startTime = number<int64_t>(request, "startTime");
    read.backwards = text(request, read.form == Form::KeyPictures ? "dir" : "searchDir") == "1";
    read.interval = std::chrono::seconds(number<uint32_t>(request, "interval").value_or(0));
    read.token = text(request, "authToken");
    return read;
}

}  // namespace quorvel::testing::device
