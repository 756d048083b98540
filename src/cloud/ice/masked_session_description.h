#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// A session description fit for a log line: the values of its "userfrag" and
// "password" lines are replaced by "***", since anyone holding both can answer
// the session's connectivity checks. Every other line is kept as it stands.
std::string maskedSessionDescription(std::string_view text);

}  // namespace quorvel
