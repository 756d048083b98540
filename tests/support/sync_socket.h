#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/net/async_listener.h"
#include "foundation/net/async_socket.h"
#include "tests/support/reactor_thread.h"

namespace quorvel::testing {

// Drives an AsyncSocket from the test thread: each call starts one operation on
// the loop thread and waits (bounded) for its completion. Completions land in
// this object, which must outlive the socket's pending operations: the destructor
// releases the socket on the loop first.
class SyncSocket {
public:
    struct Received {
        std::string bytes;
        int error = 0;
        bool endOfStream = false;
    };

    SyncSocket(ReactorThread& loop, std::shared_ptr<AsyncSocket> socket);
    ~SyncSocket();
    SyncSocket(const SyncSocket&) = delete;
    SyncSocket& operator=(const SyncSocket&) = delete;

    // Connect (or, with handshake, startHandshake on a SecureSocket); false on
    // failure or time-out.
    bool connect(const SocketAddress& address,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool handshake(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends everything in one operation; the completion's (bytes, error).
    std::pair<size_t, int> send(const std::string& data,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // One receive into `size` bytes; empty on time-out.
    std::optional<Received> receive(size_t size, bool completeFill,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Receives until `size` bytes, the end, an error or the time-out.
    Received receiveAll(size_t size, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Starts a receive without waiting; collect it with waitReceived.
    void startReceive(size_t size, bool completeFill);
    std::optional<Received> waitReceived(std::chrono::milliseconds timeout);

    const std::shared_ptr<AsyncSocket>& socket() const { return socket_; }
    // Releases the socket on the loop (cancel first when asked).
    void close(bool cancelFirst = true);

private:
    void onConnect(bool ok);
    void onSend(size_t bytes, int error);
    void onReceive(size_t bytes, int error, bool endOfStream);

    ReactorThread& loop_;
    std::shared_ptr<AsyncSocket> socket_;
    std::optional<bool> connected_;
    std::optional<std::pair<size_t, int>> sent_;
    std::optional<Received> received_;
    std::string outgoing_;
    std::vector<char> incoming_;
};

// Accepts from an AsyncListener on the test thread's behalf.
class SyncAcceptor {
public:
    SyncAcceptor(ReactorThread& loop, std::shared_ptr<AsyncListener> listener);
    ~SyncAcceptor();
    // Starts one accept; collect it with waitAccepted.
    void startAccept();
    // The accepted socket, or empty on time-out or when the accept failed.
    std::shared_ptr<AsyncSocket> waitAccepted(std::chrono::milliseconds timeout);
    int lastError();
    const std::shared_ptr<AsyncListener>& listener() const { return listener_; }

private:
    void onAccept(const SocketAddress& peer, std::shared_ptr<AsyncSocket> socket, int error);

    ReactorThread& loop_;
    std::shared_ptr<AsyncListener> listener_;
    bool done_ = false;
    std::shared_ptr<AsyncSocket> accepted_;
    int error_ = 0;
};

}  // namespace quorvel::testing
