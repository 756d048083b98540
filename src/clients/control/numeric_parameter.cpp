/*
 * Writes the NOTICE line for a parameter value that did not parse. Key and value are shortened and
 * cleared of unprintable bytes first, so neither can break the line or make it long.
 */
#include "clients/control/numeric_parameter.h"

namespace quorvel::ryx::detail {
namespace {

// A device decides how long a malformed value is; the log line shows its start.
constexpr size_t kLoggedValueLength = 40;

// Cuts first and replaces afterwards, so the work stays small for a huge value. The dots mark a
// real cut: 40 characters are shown whole, 41 become 40 and "...".
std::string printable(const std::string& value) {
    std::string text = value.substr(0, kLoggedValueLength);
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c < ' ' || c > '~'; }, '?');
    if (value.size() > kLoggedValueLength) {
        text += "...";
    }
    return text;
}

}  // namespace

void logMalformedParameter(const ControlMessage& message, const std::string& key,
                           const std::string& value, const char* typeName, const Logger& logger,
                           std::string_view logTag) {
    if (!logger.isEnabled(log::Notice)) {
        return;
    }
    // The space comes with the tag, so an empty tag leaves no gap.
    const std::string prefix = logTag.empty() ? std::string() : std::string(logTag) + " ";
    logger.write(log::Notice,
                 log::formatText("%sDropping control message %u/%u: parameter \"%s\" is not "
                                 "%s integer: \"%s\"",
                                 prefix, message.kind, message.code, printable(key), typeName,
                                 printable(value)));
}

}  // namespace quorvel::ryx::detail
