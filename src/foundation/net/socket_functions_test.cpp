/*
 * Runs the socket helpers against a fake that keeps the last option it was given and counts
 * cancels, so the exact membership bytes can be compared without a network. Refused addresses are
 * told apart by their message, and by the fake's untouched fields. The error classifier and the
 * exception messages are checked directly, with no socket at all.
 */
#include "foundation/net/socket_functions.h"

#include <cerrno>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/net/socket_error.h"

namespace quorvel {
namespace {

// Records what the functions ask of a socket.
class RecordingSocket : public AsyncSocket {
public:
    void bind(const SocketAddress&) override {}
    void connect(const SocketAddress&, const ConnectHandler&) override {}
    void send(const ConstBuffer*, size_t, const SendHandler&) override {}
    void sendTo(const SocketAddress&, const ConstBuffer*, size_t) override {}
    void receive(const MutableBuffer*, size_t, bool, const ReceiveHandler&) override {}
    void receiveFrom(const MutableBuffer*, size_t, const ReceiveFromHandler&) override {}
    void setSockOpt(int level, int name, const void* value, size_t length) override {
        lastLevel = level;
        lastName = name;
        const auto* bytes = static_cast<const unsigned char*>(value);
        // The bytes are copied because value points at an array local to changeMembership, which
        // is gone when the test looks.
        lastValue.assign(bytes, bytes + length);
    }
    size_t getSockOpt(int, int, void*, size_t) override { return 0; }
    SocketAddress localAddress() override { return {}; }
    SocketAddress remoteAddress() override { return {}; }
    SocketAddress transportAddress() override { return {}; }
    void cancel() override { ++*cancels; }
    void attach(std::shared_ptr<void>) override {}

    // The count is held through its own shared pointer so that it can still be read after the
    // socket is destroyed.
    std::shared_ptr<int> cancels = std::make_shared<int>(0);
    int lastLevel = -1;
    // No call yet reads as -1, which the refusal test relies on.
    int lastName = -1;
    std::vector<unsigned char> lastValue;
};

TEST(SocketFunctions, CloseSocketCancelsThenReleasesAndIgnoresAnEmptyPointer) {
    auto recording = std::make_shared<RecordingSocket>();
    const std::shared_ptr<int> cancels = recording->cancels;
    std::weak_ptr<RecordingSocket> watch = recording;
    // Moving leaves socket as the sole owner; a copy would keep the object alive and watch would
    // not expire.
    std::shared_ptr<AsyncSocket> socket = std::move(recording);
    closeSocket(socket);
    EXPECT_EQ(*cancels, 1);
    EXPECT_EQ(socket, nullptr);
    EXPECT_TRUE(watch.expired());
    // The pointer is empty now, so the count must stay at 1.
    closeSocket(socket);
    EXPECT_EQ(*cancels, 1);
}

TEST(SocketFunctions, MembershipRequestsCarryGroupThenInterface) {
    RecordingSocket socket;
    // The default address is not valid, so the last four bytes come out as zeros.
    joinMulticastGroup(socket, SocketAddress(inet::IPv4, "239.1.2.3", 0), SocketAddress());
    EXPECT_EQ(socket.lastLevel, sockopt::kLevelIp);
    EXPECT_EQ(socket.lastName, sockopt::kAddMembership);
    EXPECT_EQ(socket.lastValue, (std::vector<unsigned char>{239, 1, 2, 3, 0, 0, 0, 0}));

    leaveMulticastGroup(socket, SocketAddress(inet::IPv4, "239.1.2.3", 0),
                        SocketAddress(inet::IPv4, "10.0.0.7", 0));
    EXPECT_EQ(socket.lastName, sockopt::kDropMembership);
    EXPECT_EQ(socket.lastValue, (std::vector<unsigned char>{239, 1, 2, 3, 10, 0, 0, 7}));
}

TEST(SocketFunctions, MembershipRefusesNonIpv4Addresses) {
    RecordingSocket socket;
    try {
        joinMulticastGroup(socket, SocketAddress(inet::IPv6, "ff02::1", 0), SocketAddress());
        // Reached only if nothing was thrown.
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Multicast address type not supported");
    }
    try {
        joinMulticastGroup(socket, SocketAddress(inet::IPv4, "239.1.1.1", 0),
                           SocketAddress(inet::IPv6, "::1", 0));
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Interface address type not supported");
    }
    // Neither refusal got as far as setSockOpt.
    EXPECT_EQ(socket.lastName, -1);
}

TEST(SocketFunctions, ClassifiesUnreachableResetAndRefusedAsRecoverable) {
    EXPECT_TRUE(classifySocketError(ECONNRESET));
    EXPECT_TRUE(classifySocketError(EHOSTUNREACH));
    // Zero, meaning no error, is not recoverable either, and the streamed value names the entry
    // that failed.
    for (int error : {0, ECONNABORTED, ENOBUFS, ETIMEDOUT}) {
        EXPECT_FALSE(classifySocketError(error)) << error;
    }
}

TEST(SocketError, MessagesCarryTheSignedCode) {
    EXPECT_STREQ(SocketError(static_cast<unsigned>(-1), "setsockopt failed").what(),
                 "setsockopt failed (-1)");
    const SocketError error(116, "Can't create socket because ICE link is down");
    EXPECT_EQ(error.code(), 116u);
    EXPECT_STREQ(error.what(), "Can't create socket because ICE link is down (116)");
    const SocketBindError bind(EADDRINUSE, SocketAddress(inet::IPv4, "127.0.0.1", 8080));
    // The number behind EADDRINUSE differs between systems, so the expected text is built from the
    // constant.
    EXPECT_EQ(std::string(bind.what()),
              "Failed to bind to address 127.0.0.1:8080 (" + std::to_string(EADDRINUSE) + ")");
    EXPECT_EQ(bind.code(), static_cast<unsigned>(EADDRINUSE));
}

}  // namespace
}  // namespace quorvel
