#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/device/control_script.h"
#include "tests/support/device/device_connection.h"
#include "tests/support/device/received_log.h"
#include "tests/support/device/stream_plan.h"

namespace quorvel::testing::device {

// A device that speaks the streaming protocol on a free loopback port, written
// from the protocol alone so that it checks the engine independently. Each
// accepted connection is served on its own thread (see DeviceConnection); all of
// them share one control script and one log of what they received. The test
// drives each connection: streams, single objects, misbehaviour. Like a camera it
// serves any number of connections over its life, a few at a time: one that ended
// gives back its threads and socket.
class DeviceSimulator {
public:
    // Connections open at once; more are refused (accepted and closed at once).
    static constexpr size_t kMaxConnections = 8;
    static constexpr std::chrono::milliseconds kPollInterval{20};

    // Listens on 127.0.0.1, on a free port or on `port`; throws std::runtime_error
    // when it cannot.
    DeviceSimulator();
    explicit DeviceSimulator(int port);
    // Listens on a free port of `host`, an IPv4 address of this network namespace,
    // for peers that reach it from another namespace.
    explicit DeviceSimulator(const std::string& host);
    // Stops accepting, closes every connection and joins every thread.
    ~DeviceSimulator();
    DeviceSimulator(const DeviceSimulator&) = delete;
    DeviceSimulator& operator=(const DeviceSimulator&) = delete;

    int port() const { return port_; }
    const std::string& host() const { return host_; }

    ControlScript& controls() { return controls_; }
    // What every connection streams when it accepts a StartStream. Throws
    // std::invalid_argument for a timeline that cannot be played.
    void streamOnStart(std::shared_ptr<const SimulatedMedia> media, StreamOptions options);
    const ReceivedLog& received() const { return log_; }

    // The connection accepted as `index` (0 for the first), once it exists;
    // empty when it did not within `timeout`. One that ended stays, released.
    std::shared_ptr<DeviceConnection> waitForConnection(
        size_t index = 0, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Connections accepted over the device's life.
    size_t connectionCount() const;
    size_t refusedCount() const { return refused_.load(); }

private:
    DeviceSimulator(const std::string& host, int port);

    void acceptLoop();
    // Releases the open connections that ended; true when fewer than
    // kMaxConnections remain open.
    bool makeRoom();

    std::string host_;
    int port_ = 0;
    int listener_ = -1;
    ControlScript controls_;
    StreamPlan plan_;
    ReceivedLog log_;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> refused_{0};

    mutable std::mutex mutex_;
    std::condition_variable accepted_;
    // Every connection accepted, in order; the open ones also in open_, which only
    // the acceptor changes.
    std::vector<std::shared_ptr<DeviceConnection>> connections_;
    std::vector<std::shared_ptr<DeviceConnection>> open_;

    std::thread acceptor_;
};

}  // namespace quorvel::testing::device
