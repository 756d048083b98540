#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "foundation/net/async_socket.h"

namespace quorvel::testing {

// Collects the completions of one socket's operations, for delegates that point at
// it. Completions come on the loop thread; tests read the results from theirs.
class SocketRecorder {
public:
    AsyncSocket::ConnectHandler connectHandler() {
        return makeDelegate<&SocketRecorder::onConnect>(this);
    }
    AsyncSocket::SendHandler sendHandler() { return makeDelegate<&SocketRecorder::onSend>(this); }
    AsyncSocket::ReceiveHandler receiveHandler() {
        return makeDelegate<&SocketRecorder::onReceive>(this);
    }
    AsyncSocket::ReceiveFromHandler receiveFromHandler() {
        return makeDelegate<&SocketRecorder::onReceiveFrom>(this);
    }

    void onConnect(bool success) {
        {
            std::lock_guard lock(mutex_);
            connected = success;
        }
        ++connects;
    }
    void onSend(size_t bytes, int error) {
        {
            std::lock_guard lock(mutex_);
            sentBytes += bytes;
            sendError = error;
        }
        ++sends;
    }
    void onReceive(size_t bytes, int error, bool ended) {
        {
            std::lock_guard lock(mutex_);
            receivedBytes = bytes;
            receiveError = error;
            endOfStream = ended;
        }
        ++receives;
    }
    void onReceiveFrom(const SocketAddress& from, size_t bytes, int error) {
        {
            std::lock_guard lock(mutex_);
            sender = from;
            receivedBytes = bytes;
            receiveError = error;
        }
        ++receives;
    }

    // Read these after waiting on the counters. Each counter moves last, after the
    // lock is released, so a test may destroy the recorder as soon as it sees it.
    std::atomic<int> connects{0};
    std::atomic<int> sends{0};
    std::atomic<int> receives{0};
    bool connected = false;
    size_t sentBytes = 0;
    int sendError = 0;
    size_t receivedBytes = 0;
    int receiveError = 0;
    bool endOfStream = false;
    SocketAddress sender;

private:
    std::mutex mutex_;
};

}  // namespace quorvel::testing
