/*
 * Passes option reads and writes to the library after translating level and name, and turns its
 * errno into a SocketError. The socket type is the exception: it is answered here without a
 * library call.
 */
#include "p2p/sctp/sctp_socket_options.h"

#include <cerrno>

#include <usrsctp.h>

#include "foundation/net/socket_error.h"
#include "platform/net/socket_numbers.h"

namespace quorvel {

namespace {

constexpr unsigned kBadArgument = EINVAL;
constexpr int kSeqPacketType = 5;
// The size of the int stored for the socket type, and the smallest buffer a read accepts.
constexpr size_t kOptionLength = 4;

}  // namespace

void setSctpOption(struct socket* socket, int level, int name, const void* value, size_t length) {
    const netplatform::NativeOption option = netplatform::toLibraryOption(level, name);
    if (usrsctp_setsockopt(socket, option.level, option.name, value,
                           static_cast<socklen_t>(length)) != 0) {
        throw SocketError(static_cast<unsigned>(errno), "Failed to set socket option");
    }
}

size_t getSctpOption(struct socket* socket, int level, int name, void* value, size_t length) {
    if (length < kOptionLength) {
        throw SocketError(kBadArgument, "Insufficient buffer size");
    }
    if (level == sockopt::kLevelSocket && name == sockopt::kSocketType) {
        *static_cast<int*>(value) = kSeqPacketType;
        return kOptionLength;
    }
    // Goes in as the buffer's capacity and comes back as the number of bytes the library wrote,
    // which is the result.
    socklen_t filled = static_cast<socklen_t>(length);
    const netplatform::NativeOption option = netplatform::toLibraryOption(level, name);
    if (usrsctp_getsockopt(socket, option.level, option.name, value, &filled) != 0) {
        throw SocketError(static_cast<unsigned>(errno), "Failed to get socket option");
    }
    return filled;
}

}  // namespace quorvel
