#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "foundation/net/async_socket.h"
#include "tests/support/device/wire.h"

namespace quorvel::testing::device {

// One socket of the device's web side: read while not paused, the bytes handed on
// as they come; sent in order, one send at a time, from a queue whose size the
// feeding side watches (backlogged) to hold its own source. Reactor thread only.
// No callback comes after close() or destruction, and `ended` comes at most once.
class RelayEnd {
public:
    static constexpr size_t kReadBytes = 64 * 1024;
    // Queued bytes beyond which the feeding side holds; `drained` tells it to go on.
    static constexpr size_t kHighWaterBytes = 1024 * 1024;
    // Queued pieces are joined into one send up to this size.
    static constexpr size_t kMaxSendBytes = 256 * 1024;

    struct Callbacks {
        std::function<void(const uint8_t* data, size_t size)> received;
        std::function<void()> drained;
        // The peer closed or the socket failed.
        std::function<void()> ended;
    };

    RelayEnd(std::shared_ptr<AsyncSocket> socket, Callbacks callbacks);
    ~RelayEnd();
    RelayEnd(const RelayEnd&) = delete;
    RelayEnd& operator=(const RelayEnd&) = delete;

    // Connects the socket first; a failed connect ends the end.
    void connectAndStart(const SocketAddress& address);
    void start();
    void send(Bytes bytes);
    bool backlogged() const { return queuedBytes_ >= kHighWaterBytes; }
    void pause() { paused_ = true; }
    void resume();
    void close();
    bool open() const { return phase_ != Phase::Closed; }

private:
    enum class Phase { Connecting, Open, Closed };

    // Tied to the socket, so that an operation still out never touches freed bytes.
    struct Buffers {
        Bytes reading = Bytes(kReadBytes);
        Bytes sending;
    };

    void onConnected(bool ok);
    void read();
    void onReceived(size_t bytes, int error, bool endOfStream);
    void sendNext();
    void onSent(size_t bytes, int error);
    void end();

    std::shared_ptr<AsyncSocket> socket_;
    Callbacks callbacks_;
    std::shared_ptr<Buffers> buffers_ = std::make_shared<Buffers>();
    std::deque<Bytes> queue_;
    size_t queuedBytes_ = 0;
    Phase phase_ = Phase::Connecting;
    bool reading_ = false;
    bool sending_ = false;
    bool paused_ = false;
};

}  // namespace quorvel::testing::device
