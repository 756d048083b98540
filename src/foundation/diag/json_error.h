#pragma once

#include <stdexcept>
#include <string>

namespace quorvel {

// A failed RapidJSON check; `check` is the text of the failed expression.
class JsonError : public std::runtime_error {
public:
    explicit JsonError(const std::string& check)
        : std::runtime_error("JSON check failed: " + check) {}
};

}  // namespace quorvel
