#pragma once

#include <string>

namespace quorvel {

// The oldest error on this thread's OpenSSL error queue as "library::reason"
// (taken off the queue), or "[No error]" when the queue is empty.
std::string takeSslErrorText();

}  // namespace quorvel
