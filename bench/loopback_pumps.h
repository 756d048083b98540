#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/base/delegate.h"
#include "foundation/net/async_socket.h"
#include "foundation/net/socket_address.h"

// What the loopback benchmarks share: the address they listen on, bounded waits for
// work that ends on a reactor thread, a plain blocking TCP pair for references, and
// the two pumps that move a round's bytes through one of our sockets.
namespace quorvel::bench {

inline SocketAddress loopback(int port) {
    return SocketAddress(inet::IPv4, inet::Loopback, port);
}

// Polls until `flag` is set or `timeout` passes; returns the flag. For work that
// lasts long enough that a poll's delay does not show in its time.
inline bool waitFlag(const std::atomic<bool>& flag,
                     std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!flag.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return flag.load(std::memory_order_acquire);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Set on a reactor thread, waited for on the benchmark's: the waiter wakes as soon
// as it is set, so short rounds are timed without a poll's delay.
class DoneFlag {
public:
    void set() {
        const std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        changed_.notify_all();
    }
    void reset() {
        const std::lock_guard<std::mutex> lock(mutex_);
        done_ = false;
    }
    // True when set before `timeout` passed.
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return done_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
};

inline void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(what);
    }
}

// A connected pair of plain blocking TCP sockets on loopback: {client, server}.
inline std::pair<int, int> plainTcpPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    check(::bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0, "bind");
    check(::listen(listener, 1) == 0, "listen");
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    check(::connect(client, reinterpret_cast<sockaddr*>(&address), length) == 0, "connect");
    const int server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    check(server >= 0, "accept");
    return {client, server};
}

// A loopback TCP port that was free a moment ago.
inline int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    check(::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0, "bind");
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Sends `total` bytes from one reused chunk, one send after the other. Start it on
// the socket's reactor thread; `done` is set when the bytes are out or a send failed.
class SendPump {
public:
    SendPump(std::shared_ptr<AsyncSocket> socket, size_t chunk)
        : socket_(std::move(socket)), buffer_(chunk, 'x') {}
    void start(int64_t total) {
        left_ = total;
        done.reset();
        next();
    }
    DoneFlag done;

private:
    void next() {
        if (left_ <= 0) {
            done.set();
            return;
        }
        const ConstBuffer region{buffer_.data(),
                                 static_cast<size_t>(std::min<int64_t>(left_, buffer_.size()))};
        socket_->send(&region, 1, makeDelegate<&SendPump::onSent>(this));
    }
    void onSent(size_t bytes, int error) {
        left_ = error != 0 ? 0 : left_ - static_cast<int64_t>(bytes);
        next();
    }

    std::shared_ptr<AsyncSocket> socket_;
    std::vector<char> buffer_;
    int64_t left_ = 0;
};

// Receives into one reused chunk until `total` bytes are in, the stream ends or a
// receive fails; `done` is set then. Start it on the socket's reactor thread.
class DrainPump {
public:
    DrainPump(std::shared_ptr<AsyncSocket> socket, size_t chunk)
        : socket_(std::move(socket)), buffer_(chunk) {}
    void start(int64_t total) {
        left_ = total;
        done.reset();
        next();
    }
    DoneFlag done;

private:
    void next() {
        if (left_ <= 0) {
            done.set();
            return;
        }
        const MutableBuffer region{buffer_.data(), buffer_.size()};
        socket_->receive(&region, 1, false, makeDelegate<&DrainPump::onReceived>(this));
    }
    void onReceived(size_t bytes, int error, bool endOfStream) {
        left_ = error != 0 || endOfStream ? 0 : left_ - static_cast<int64_t>(bytes);
        next();
    }

    std::shared_ptr<AsyncSocket> socket_;
    std::vector<char> buffer_;
    int64_t left_ = 0;
};

}  // namespace quorvel::bench
