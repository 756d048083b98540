/*
 * Checks that the engine's own socket numbers and the system's are translated correctly. The
 * lookup tests compare results with the constants from the system headers and need no socket. The
 * don't-fragment and close-on-exec tests open a real socket, set something through the engine's
 * function and read it back from the kernel, so they show the effect and not just the mapping.
 */
#include "platform/net/socket_numbers.h"

#include <cerrno>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvel::netplatform {
namespace {

TEST(SocketNumbers, FamiliesTranslateBothWaysAndOthersPassThrough) {
    EXPECT_EQ(toNativeFamily(sockopt::kFamilyInet), AF_INET);
    EXPECT_EQ(toNativeFamily(sockopt::kFamilyInet6), AF_INET6);
    // A family with no counterpart in the translation comes back as the number that went in.
    EXPECT_EQ(toNativeFamily(sockopt::kFamilyPointToPoint), sockopt::kFamilyPointToPoint);
    EXPECT_EQ(fromNativeFamily(AF_INET), sockopt::kFamilyInet);
    EXPECT_EQ(fromNativeFamily(AF_INET6), sockopt::kFamilyInet6);
    EXPECT_EQ(fromNativeFamily(AF_UNSPEC), 0);
}

TEST(SocketNumbers, SocketLevelBecomesSolSocketAndOtherLevelsPassThrough) {
    EXPECT_EQ(netplatform::toNativeLevel(sockopt::kLevelSocket), SOL_SOCKET);
    EXPECT_EQ(netplatform::toNativeLevel(132), 132);
    EXPECT_EQ(netplatform::toNativeLevel(sockopt::kLevelTcp), sockopt::kLevelTcp);
}

// Unlike toNativeOption, toLibraryOption has no empty result. At the socket level an unmapped name
// such as SO_LINGER keeps its number while the level still becomes SOL_SOCKET; at another level,
// as with 132 and 33, both numbers stay.
TEST(SocketNumbers, LibraryOptionsGetLinuxSocketLevelNumbersAndKeepTheRest) {
    struct Case {
        int level, name, nativeLevel, nativeName;
    };
    const Case cases[] = {
        {sockopt::kLevelSocket, sockopt::kReceiveBuffer, SOL_SOCKET, SO_RCVBUF},
        {sockopt::kLevelSocket, sockopt::kSocketType, SOL_SOCKET, SO_TYPE},
        {sockopt::kLevelSocket, SO_LINGER, SOL_SOCKET, SO_LINGER},
        {132, 33, 132, 33},
    };
    for (const Case& c : cases) {
        const NativeOption native = netplatform::toLibraryOption(c.level, c.name);
        EXPECT_EQ(native.level, c.nativeLevel) << c.level << "/" << c.name;
        EXPECT_EQ(native.name, c.nativeName) << c.level << "/" << c.name;
    }
}

TEST(SocketNumbers, KnownOptionsMapToTheirLinuxMeaningAndUnknownOnesToNothing) {
    struct Case {
        int level, name, nativeLevel, nativeName;
    };
    const Case cases[] = {
        {sockopt::kLevelSocket, sockopt::kReuseAddress, SOL_SOCKET, SO_REUSEADDR},
        {sockopt::kLevelSocket, sockopt::kReceiveBuffer, SOL_SOCKET, SO_RCVBUF},
        {sockopt::kLevelSocket, sockopt::kSocketType, SOL_SOCKET, SO_TYPE},
        {sockopt::kLevelTcp, sockopt::kTcpNoDelay, IPPROTO_TCP, TCP_NODELAY},
        {sockopt::kLevelIp, sockopt::kAddMembership, IPPROTO_IP, IP_ADD_MEMBERSHIP},
        {sockopt::kLevelIp, sockopt::kDropMembership, IPPROTO_IP, IP_DROP_MEMBERSHIP},
        {sockopt::kLevelIp, sockopt::kDontFragment, IPPROTO_IP, IP_MTU_DISCOVER},
    };
    for (const Case& c : cases) {
        const auto native = toNativeOption(c.level, c.name);
        // This has to be a fatal check, because the next lines dereference the optional.
        ASSERT_TRUE(native.has_value()) << c.level << "/" << c.name;
        EXPECT_EQ(native->level, c.nativeLevel);
        EXPECT_EQ(native->name, c.nativeName);
    }
    // Linux's own numbers are not engine numbers: SO_REUSEADDR is 2 on Linux.
    EXPECT_FALSE(toNativeOption(SOL_SOCKET, SO_REUSEADDR).has_value());
    EXPECT_FALSE(toNativeOption(sockopt::kLevelSocket, 0x7777).has_value());
}

// The engine's option is a flag but IP_MTU_DISCOVER takes a mode, so the value needs translating
// as well as the number: 0 becomes IP_PMTUDISC_DONT and 1 becomes IP_PMTUDISC_DO.
TEST(SocketNumbers, DontFragmentFlagBecomesThePathMtuDiscoveryMode) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    for (const int flag : {0, 1}) {
        ASSERT_EQ(setOption(fd, sockopt::kLevelIp, sockopt::kDontFragment, &flag, sizeof(flag)), 0);
        int mode = -1;
        socklen_t modeLength = sizeof(mode);
        // Asks the kernel directly first. Reading back through getOption alone would miss a
        // mistake made the same way in both directions.
        ASSERT_EQ(::getsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &mode, &modeLength), 0);
        EXPECT_EQ(mode, flag == 0 ? IP_PMTUDISC_DONT : IP_PMTUDISC_DO);
        int read = -1;
        size_t length = sizeof(read);
        ASSERT_EQ(getOption(fd, sockopt::kLevelIp, sockopt::kDontFragment, &read, length), 0);
        EXPECT_EQ(read, flag);
        EXPECT_EQ(length, sizeof(int));
    }
    // The option's value is an int, so a length of one byte must be refused.
    const char shortValue = 0;
    EXPECT_EQ(setOption(fd, sockopt::kLevelIp, sockopt::kDontFragment, &shortValue, 1), -1);
    ::close(fd);
}

TEST(SocketNumbers, RecoverableReceiveErrorsAreTheUnreachableResetAndRefusedSet) {
    for (int e : {ENETUNREACH, ENETRESET, ECONNRESET, ECONNREFUSED, EHOSTDOWN, EHOSTUNREACH}) {
        EXPECT_TRUE(isRecoverableReceiveError(e)) << e;
    }
    for (int e : {0, ECONNABORTED, ENOBUFS, ETIMEDOUT, EBADF}) {
        EXPECT_FALSE(isRecoverableReceiveError(e)) << e;
    }
}

TEST(SocketNumbers, CloseOnExecIsSetAndABadDescriptorIsRefused) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(setCloseOnExec(fd));
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
    // The number was closed just above, so the call must fail. Open no other descriptor in
    // between, since the system could hand out the same number again.
    EXPECT_FALSE(setCloseOnExec(fd));
}

}  // namespace
}  // namespace quorvel::netplatform
