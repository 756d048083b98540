#pragma once

#include <cstddef>

struct socket;

namespace quorvel {

// Socket options of a library socket in the numbers callers pass. The socket type
// reads as a sequenced-packet socket; every other option reaches the library in
// Linux's numbers. Both throw SocketError when the library refuses, and reading
// into fewer than four bytes is refused.
void setSctpOption(struct socket* socket, int level, int name, const void* value, size_t length);
size_t getSctpOption(struct socket* socket, int level, int name, void* value, size_t length);

}  // namespace quorvel
