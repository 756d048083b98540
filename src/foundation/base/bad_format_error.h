#pragma once

#include <stdexcept>
#include <string>

namespace quorvel {

// Malformed text from outside: HTTP heads, dates, numbers, cookies, descriptions.
class BadFormatError : public std::runtime_error {
public:
    explicit BadFormatError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace quorvel
