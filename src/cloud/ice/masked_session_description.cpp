/*
 * Copies a text line by line and hides the value of each line whose key names a credential.
 * maskedSessionDescription splits at '\n' and asks holdsCredential about each line, which compares
 * the blank-trimmed key with kCredentialKeys. Line breaks are copied, so the result has as many
 * lines as the input.
 */
#include "cloud/ice/masked_session_description.h"

#include <array>

namespace quorvel {
namespace {

// Keys as the description reader matches them: the text before the first '=',
// blanks around it ignored.
constexpr std::array<std::string_view, 2> kCredentialKeys = {"userfrag", "password"};
constexpr std::string_view kBlanks = " \t\r\v\f";
constexpr std::string_view kMask = "***";

// Text of blanks alone gives an empty view, so a line such as " =x" has an empty key and matches
// no credential.
std::string_view trimmed(std::string_view text) {
    const size_t start = text.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) {
        return {};
    }
    return text.substr(start, text.find_last_not_of(kBlanks) - start + 1);
}

bool holdsCredential(std::string_view line) {
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        return false;
    }
    const std::string_view key = trimmed(line.substr(0, equals));
    for (const std::string_view credential : kCredentialKeys) {
        if (key == credential) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string maskedSessionDescription(std::string_view text) {
    std::string masked;
    masked.reserve(text.size());
    size_t position = 0;
    while (position < text.size()) {
        const size_t end = text.find('\n', position);
        const size_t lineEnd = end == std::string_view::npos ? text.size() : end;
        const std::string_view line = text.substr(position, lineEnd - position);
        if (holdsCredential(line)) {
            // The key and '=' stay as written and all after them goes, a '\r' included: "password
            // = ab\r" becomes "password =***".
            masked.append(line.substr(0, line.find('=') + 1)).append(kMask);
        } else {
            masked.append(line);
        }
        if (end != std::string_view::npos) {
            masked.push_back('\n');
        }
        // On a last line without '\n' this is text.size() + 1, which also ends the loop.
        position = lineEnd + 1;
    }
    return masked;
}

}  // namespace quorvel
