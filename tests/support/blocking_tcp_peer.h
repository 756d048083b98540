#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel::testing {

// The far end of a TCP connection, driven with blocking calls from the test
// thread: it listens on a loopback port, accepts one connection, and sends and
// receives under bounded waits. The test decides when it reads, so it can stand
// for a peer that stops reading.
class BlockingTcpPeer {
public:
    // Listens on 127.0.0.1 at a free port.
    BlockingTcpPeer();
    ~BlockingTcpPeer();
    BlockingTcpPeer(const BlockingTcpPeer&) = delete;
    BlockingTcpPeer& operator=(const BlockingTcpPeer&) = delete;

    int port() const { return port_; }
    // Waits (bounded) for the connection; false when none came.
    bool accept(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Sends `bytes` in sends of at most `chunk` bytes each; false on failure.
    bool send(const std::string& bytes, size_t chunk = SIZE_MAX);
    // Receives until `count` bytes came, the stream ended or `timeout` passed.
    std::string receive(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Closes the accepted connection.
    void close();

private:
    int listener_ = -1;
    int connection_ = -1;
    int port_ = 0;
};

}  // namespace quorvel::testing
