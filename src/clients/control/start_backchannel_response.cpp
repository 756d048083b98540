/*
 * Turns the JSON text of a StartBackchannel response into one status per camera. The helpers throw
 * ContentError at the first thing that does not fit, and readStartBackchannelResponse turns that
 * into a warning and an empty result. The outcome is therefore all or nothing: one bad entry
 * discards the entries read before it.
 */
#include "clients/control/start_backchannel_response.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "clients/control/control_parameter_keys.h"
#include "foundation/diag/rapid_json.h"

namespace quorvel::ryx {
namespace {

constexpr size_t kJsonChunkSize = 64 * 1024;

// Why the content does not parse; the message is the reason.
class ContentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The reference points into the parsed document and is valid only as long as that lives.
const json::Value& requiredMember(const json::Value& entry, const char* name) {
    const auto found = entry.FindMember(name);
    if (found == entry.MemberEnd()) {
        throw ContentError(std::string("Required field missing: ") + name);
    }
    return found->value;
}

int32_t statusOf(const json::Value& value) {
    if (!value.IsNumber()) {
        throw ContentError("Value is not a number");
    }
    if (value.IsInt()) {
        return value.GetInt();
    }
    // Cutting the fraction comes before the range check, so 2147483647.9 passes as 2147483647,
    // while 4294967296 is refused.
    const double number = std::trunc(value.GetDouble());
    // Written as a negation so that a NaN, which fails every comparison, is refused too;
    // converting an out-of-range double to int32_t would be undefined.
    if (!(number >= std::numeric_limits<int32_t>::min() &&
          number <= std::numeric_limits<int32_t>::max())) {
        throw ContentError("Value out of range");
    }
    return static_cast<int32_t>(number);
}

std::vector<BackchannelCameraStatus> parseContent(const std::string& content) {
    // Declared before the document, which uses it and so must be destroyed first.
    json::Allocator allocator(kJsonChunkSize);
    json::Document document(&allocator);
    // Iterative parsing: a device's nesting depth must not become our stack depth.
    document.Parse<rapidjson::kParseIterativeFlag>(content.data(), content.size());
    if (document.HasParseError()) {
        throw ContentError("Invalid JSON");
    }
    if (!document.IsArray()) {
        throw ContentError("Value is not an array");
    }
    std::vector<BackchannelCameraStatus> statuses;
    for (const json::Value& entry : document.GetArray()) {
        if (!entry.IsObject()) {
            throw ContentError("Struct value is not an object");
        }
        const json::Value& cameraId = requiredMember(entry, "cameraId");
        const json::Value& status = requiredMember(entry, "status");
        if (!cameraId.IsString()) {
            throw ContentError("Value is not a string");
        }
        // Copies the text, since the document is gone once this function returns.
        statuses.push_back(
            {std::string(cameraId.GetString(), cameraId.GetStringLength()), statusOf(status)});
    }
    return statuses;
}

}  // namespace

std::optional<std::vector<BackchannelCameraStatus>> readStartBackchannelResponse(
    const ControlMessage& message, const Logger& logger) {
    const auto found = message.parameters.find(param::kContent);
    // Absent content becomes empty text, which is no valid JSON and so takes the same warning
    // path.
    const std::string content = found == message.parameters.end() ? std::string() : found->second;
    try {
        return parseContent(content);
    } catch (const ContentError& error) {
        logf(logger, log::Warning, "Start Backchannel Response failed to parse content: %s (%s)",
             content, error.what());
    } catch (const JsonError& error) {
        logf(logger, log::Warning, "Start Backchannel Response failed to parse content: %s (%s)",
             content, error.what());
    }
    return std::nullopt;
}

}  // namespace quorvel::ryx
