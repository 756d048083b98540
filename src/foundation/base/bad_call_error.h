#pragma once

#include <stdexcept>

namespace quorvel {

// Calling an empty Delegate (a completion, listener or release handler never set).
class BadCallError : public std::logic_error {
public:
    BadCallError() : std::logic_error("Bad functor call") {}
};

}  // namespace quorvel
