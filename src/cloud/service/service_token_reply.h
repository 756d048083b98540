#pragma once

#include <optional>
#include <string>

namespace quorvel {

// The token of a service login reply, {"content": {"token": "..."}}; nothing for
// any other shape, and for a token that could not go into a header field.
// Never throws.
std::optional<std::string> readServiceToken(const std::string& body);

}  // namespace quorvel
