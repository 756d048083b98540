/*
 * Runs a TCP listener whose acceptor thread hands each accepted socket to a DeviceConnection, up
 * to the cap on open ones. The constructor binds and listens before it starts that thread, so a
 * client can connect as soon as the object exists. Accepted connections enter connections_ under
 * mutex_ and accepted_ announces them, which lets a test wait for one by index. The acceptor alone
 * works on open_ until the destructor has joined it.
 */
#include "tests/support/device/device_simulator.h"

#include <algorithm>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/loopback_ports.h"

namespace quorvel::testing::device {

DeviceSimulator::DeviceSimulator() : DeviceSimulator(freePort(Transport::Tcp)) {}

DeviceSimulator::DeviceSimulator(int port) : DeviceSimulator("127.0.0.1", port) {}

DeviceSimulator::DeviceSimulator(const std::string& host)
    : DeviceSimulator(host, freePort(Transport::Tcp)) {}

DeviceSimulator::DeviceSimulator(const std::string& host, int port) : host_(host), port_(port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (::inet_pton(AF_INET, host_.c_str(), &address.sin_addr) != 1) {
        ::close(listener_);
        throw std::runtime_error("device simulator cannot listen on " + host_);
    }
    address.sin_port = htons(static_cast<uint16_t>(port_));
    // Lets the port be bound again while connections of an earlier listener still linger in
    // TIME_WAIT.
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, static_cast<int>(kMaxConnections)) != 0) {
        ::close(listener_);
        throw std::runtime_error("device simulator cannot listen on port " + std::to_string(port_));
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
}

DeviceSimulator::~DeviceSimulator() {
    stopping_ = true;
    // Joined first: from here on nobody adds a connection or touches open_. The acceptor sees
    // stopping_ after at most about one poll interval.
    acceptor_.join();
    open_.clear();
    std::vector<std::shared_ptr<DeviceConnection>> connections;
    {
        std::lock_guard lock(mutex_);
        // Swapped out so that mutex_ is not held while connections are closed and stopped.
        connections.swap(connections_);
    }
    for (const auto& connection : connections) {
        connection->close();
        connection->stop();
    }
    connections.clear();
    ::close(listener_);
}

std::shared_ptr<DeviceConnection> DeviceSimulator::waitForConnection(
    size_t index, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!accepted_.wait_for(lock, timeout, [&] { return connections_.size() > index; })) {
        return nullptr;
    }
    return connections_[index];
}

void DeviceSimulator::streamOnStart(std::shared_ptr<const SimulatedMedia> media,
                                    StreamOptions options) {
    if (options.timeline) {
        // Checked before the plan is set, so a timeline that throws leaves the earlier plan in
        // place.
        options.timeline->check();
    }
    plan_.set(StreamPlan::Plan{std::move(media), std::move(options)});
}

size_t DeviceSimulator::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

bool DeviceSimulator::makeRoom() {
    // Releasing joins the connection's threads, which never wait for mutex_.
    const auto ended = std::stable_partition(open_.begin(), open_.end(),
                                             [](const auto& open) { return !open->closed(); });
    for (auto connection = ended; connection != open_.end(); ++connection) {
        (*connection)->release();
    }
    open_.erase(ended, open_.end());
    return open_.size() < kMaxConnections;
}

void DeviceSimulator::acceptLoop() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        const bool ready = ::poll(&waiting, 1, static_cast<int>(kPollInterval.count())) > 0;
        // Runs on every turn, even when nobody is waiting to connect, so an ended connection is
        // released within about one poll interval.
        const bool room = makeRoom();
        if (!ready) {
            continue;
        }
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        if (!room) {
            ++refused_;
            log_.addFault("refused a connection beyond the cap of " +
                          std::to_string(kMaxConnections) + " open at once");
            ::close(fd);
            continue;
        }
        std::unique_lock lock(mutex_);
        // The index is the size before the push: the first connection gets 0, matching its place
        // in connections_.
        connections_.push_back(std::make_shared<DeviceConnection>(
            static_cast<int>(connections_.size()), fd, log_, controls_, plan_));
        open_.push_back(connections_.back());
        lock.unlock();
        accepted_.notify_all();
    }
}

}  // namespace quorvel::testing::device
