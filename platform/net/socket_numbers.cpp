#include "platform/net/socket_numbers.h"

#include <cerrno>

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
    };
    for (const Entry& entry : kTable) {
        if (entry.level == level && entry.name == name) {
            return entry.native;
        }
    }
    return std::nullopt;
}

int setOption(int descriptor, int level, int name, const void* value, size_t length) {
    const auto native = toNativeOption(level, name);
    if (!native) {
        return -1;
    }
    return ::setsockopt(descriptor, native->level, native->name, value,
                        static_cast<socklen_t>(length));
}

int getOption(int descriptor, int level, int name, void* value, size_t& length) {
    const auto native = toNativeOption(level, name);
    if (!native) {
        return -1;
    }
    socklen_t filled = static_cast<socklen_t>(length);
    const int result = ::getsockopt(descriptor, native->level, native->name, value, &filled);
    if (result == 0) {
        length = filled;
    }
    return result;
}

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
    const int flags = ::fcntl(descriptor, F_GETFD);
    return flags >= 0 && ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace quorvel::netplatform
