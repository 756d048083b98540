/*
 * Translates the engine's socket numbers into Linux's and makes the option calls with them.
 * setOption and getOption share one table through toNativeOption and stop when it has no entry;
 * toLibraryOption uses the same table but lets unknown names through. The don't-fragment option
 * also needs its value converted, in both directions.
 */
#include "platform/net/socket_numbers.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace quorvel::netplatform {

int toNativeFamily(int engineFamily) {
    switch (engineFamily) {
        case sockopt::kFamilyInet:
            return AF_INET;
        case sockopt::kFamilyInet6:
            return AF_INET6;
        default:
            return engineFamily;
    }
}

int fromNativeFamily(int nativeFamily) {
    switch (nativeFamily) {
        case AF_INET:
            return sockopt::kFamilyInet;
        case AF_INET6:
            return sockopt::kFamilyInet6;
        default:
            return nativeFamily;
    }
}

int toNativeLevel(int engineLevel) {
    // 0xFFFF becomes SOL_SOCKET, while 6 for TCP passes unchanged.
    return engineLevel == sockopt::kLevelSocket ? SOL_SOCKET : engineLevel;
}

NativeOption toLibraryOption(int level, int name) {
    if (level != sockopt::kLevelSocket) {
        return {level, name};
    }
    // An unknown socket-level name still gets the Linux level, so the library is left to judge the
    // name.
    return toNativeOption(level, name).value_or(NativeOption{SOL_SOCKET, name});
}

std::optional<NativeOption> toNativeOption(int level, int name) {
    struct Entry {
        int level;
        int name;
        NativeOption native;
    };
    static constexpr Entry kTable[] = {
        {sockopt::kLevelSocket, sockopt::kReuseAddress, {SOL_SOCKET, SO_REUSEADDR}},
        {sockopt::kLevelSocket, sockopt::kReceiveBuffer, {SOL_SOCKET, SO_RCVBUF}},
        {sockopt::kLevelSocket, sockopt::kSocketType, {SOL_SOCKET, SO_TYPE}},
        {sockopt::kLevelTcp, sockopt::kTcpNoDelay, {IPPROTO_TCP, TCP_NODELAY}},
        {sockopt::kLevelIp, sockopt::kAddMembership, {IPPROTO_IP, IP_ADD_MEMBERSHIP}},
        {sockopt::kLevelIp, sockopt::kDropMembership, {IPPROTO_IP, IP_DROP_MEMBERSHIP}},
        {sockopt::kLevelIp, sockopt::kDontFragment, {IPPROTO_IP, IP_MTU_DISCOVER}},
    };
    for (const Entry& entry : kTable) {
        // Both numbers must match, since an option name has meaning only within its level.
        if (entry.level == level && entry.name == name) {
            return entry.native;
        }
    }
    return std::nullopt;
}

namespace {

bool isDontFragment(int level, int name) {
    return level == sockopt::kLevelIp && name == sockopt::kDontFragment;
}

}  // namespace

int setOption(int descriptor, int level, int name, const void* value, size_t length) {
    const auto native = toNativeOption(level, name);
    if (!native) {
        return -1;
    }
    if (isDontFragment(level, name)) {
        // The engine's flag becomes Linux's path-MTU discovery mode.
        if (length != sizeof(int)) {
            // Set by hand because no system call is made here that would set it.
            errno = EINVAL;
            return -1;
        }
        int flag = 0;
        // Copied rather than cast, as the caller's pointer need not be aligned for an int.
        std::memcpy(&flag, value, sizeof(flag));
        // Linux takes a mode, not a flag: any non-zero value becomes IP_PMTUDISC_DO, and 0 becomes
        // IP_PMTUDISC_DONT.
        const int mode = flag != 0 ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
        return ::setsockopt(descriptor, native->level, native->name, &mode, sizeof(mode));
    }
    return ::setsockopt(descriptor, native->level, native->name, value,
                        static_cast<socklen_t>(length));
}

int getOption(int descriptor, int level, int name, void* value, size_t& length) {
    const auto native = toNativeOption(level, name);
    if (!native) {
        return -1;
    }
    if (isDontFragment(level, name)) {
        int mode = 0;
        socklen_t modeLength = sizeof(mode);
        // The caller's buffer must hold a whole int, because the converted flag is copied into it
        // below.
        if (length < sizeof(int)) {
            errno = EINVAL;
            return -1;
        }
        const int result =
            ::getsockopt(descriptor, native->level, native->name, &mode, &modeLength);
        if (result == 0) {
            // Only IP_PMTUDISC_DO reads back as 1. Other modes, including ones setOption does not
            // set, read as 0.
            const int flag = mode == IP_PMTUDISC_DO ? 1 : 0;
            std::memcpy(value, &flag, sizeof(flag));
            length = sizeof(flag);
        }
        return result;
    }
    // getsockopt takes the capacity in and gives the filled size back through a socklen_t, whose
    // width differs from size_t on 64-bit systems. On failure the caller's length stays as it was.
    socklen_t filled = static_cast<socklen_t>(length);
    const int result = ::getsockopt(descriptor, native->level, native->name, value, &filled);
    if (result == 0) {
        length = filled;
    }
    return result;
}

// Errors outside this list, EAGAIN and EINTR among them, give false, so a caller must handle those
// itself.
bool isRecoverableReceiveError(int error) {
    switch (error) {
        case ENETUNREACH:
        case ENETRESET:
        case ECONNRESET:
        case ECONNREFUSED:
        case EHOSTDOWN:
        case EHOSTUNREACH:
            return true;
        default:
            return false;
    }
}

bool setCloseOnExec(int descriptor) {
    // The current flags are read first so that setting FD_CLOEXEC keeps the others; a failed read
    // skips the write.
    const int flags = ::fcntl(descriptor, F_GETFD);
    return flags >= 0 && ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace quorvel::netplatform
