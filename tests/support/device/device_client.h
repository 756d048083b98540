#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/device/device_objects.h"

namespace quorvel::testing::device {

// The engine's side of a connection, as a plain blocking socket whose every
// receive is bounded.
class DeviceClient {
public:
    static constexpr std::chrono::milliseconds kReceiveWait{5000};
    // Objects longer than this are not believed.
    static constexpr uint32_t kMaxObjectLength = 1024 * 1024;

    explicit DeviceClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~DeviceClient() { ::close(fd_); }

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    bool send(const Bytes& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    // Exactly `count` bytes; fewer when the peer closed or `timeout` passed.
    Bytes receive(size_t count, std::chrono::milliseconds timeout = kReceiveWait) {
        Bytes bytes;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (bytes.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd waiting{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            uint8_t buffer[16384];
            const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
            if (n <= 0) {
                ended_ = true;
                break;
            }
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        return bytes;
    }

    // One whole object, or nothing on time-out, end or an implausible length.
    std::optional<Bytes> receiveObject(std::chrono::milliseconds timeout = kReceiveWait) {
        Bytes object = receive(kObjectHeaderLength, timeout);
        if (object.size() < kObjectHeaderLength || lengthOf(object) < kObjectHeaderLength ||
            lengthOf(object) > kMaxObjectLength) {
            return std::nullopt;
        }
        const Bytes body = receive(lengthOf(object) - kObjectHeaderLength, timeout);
        object.insert(object.end(), body.begin(), body.end());
        if (object.size() != lengthOf(object)) {
            return std::nullopt;
        }
        return object;
    }

    // True when the peer closes within `timeout` (bytes still arriving are read
    // and dropped).
    bool waitEnd(std::chrono::milliseconds timeout = kReceiveWait) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!ended_ && std::chrono::steady_clock::now() < deadline) {
            receive(1 << 20, std::chrono::milliseconds(20));
        }
        return ended_;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool ended_ = false;
};

}  // namespace quorvel::testing::device
