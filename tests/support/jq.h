#pragma once

#include <optional>
#include <string>

namespace quorvel::testing {

// Runs the real jq over `json` with `filter` (compact output) and returns what it
// printed without the last newline; nullopt when jq is missing or rejects the
// input, so that a parse failure shows as a test failure.
std::optional<std::string> runJq(const std::string& json, const std::string& filter);

}  // namespace quorvel::testing
