#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/net/async_socket.h"
#include "foundation/reactor/asio_reactor.h"

namespace quorvel::testing {

// A stream socket whose peer is the test: the test feeds the bytes the peer sends,
// ends or breaks the stream, and reads what was written. Operations complete like a
// real socket's: posted to the reactor, never inside the call, not after cancel()
// or destruction. Sent bytes are copied out of the caller's buffers only when the
// send completes, so a buffer released too early shows under the sanitizers.
// Reactor thread only (or a test that drives the reactor itself).
class ScriptedSocket : public AsyncSocket {
public:
    explicit ScriptedSocket(std::shared_ptr<Reactor> reactor);
    ScriptedSocket(std::shared_ptr<Reactor> reactor, SocketAddress local, SocketAddress remote);

    // The peer's side.
    void feed(std::string_view bytes);
    // Bytes that arrive as one segment: a receive without completeFill takes at
    // most the rest of one piece, so a reader sees them piece by piece.
    void feedPiece(std::string_view piece);
    // The peer closes: once the fed bytes are taken, receives end with endOfStream
    // and error 0. With `withLastBytes` the receive that takes the last fed bytes
    // reports the close too, as a TLS socket does when the close arrives in the
    // same run of records.
    void endStream(bool withLastBytes = false);
    // The next receive, and every later one, fails with `error`.
    void failReceives(int error);
    // The next send writes only `bytesWritten` bytes of its data and completes with
    // `error` (0: a short write reported as success).
    void failNextSend(int error, size_t bytesWritten = 0);
    // While held, a send stays outstanding until releaseSend().
    void holdSends(bool hold);
    void releaseSend();

    const std::string& written() const { return written_; }
    std::string takeWritten();
    bool receivePending() const { return receivePending_; }
    bool sendPending() const { return sendPending_; }
    size_t unreadBytes() const { return inbound_.size() - inboundOffset_; }
    // The most bytes any one receive asked for.
    size_t largestReceive() const { return largestReceive_; }
    int cancelCount() const { return cancelCount_; }
    size_t attachedCount() const { return attached_.size(); }

    void bind(const SocketAddress& address) override;
    void connect(const SocketAddress& address, const ConnectHandler& handler) override;
    void send(const ConstBuffer* buffers, size_t count, const SendHandler& handler) override;
    void sendTo(const SocketAddress& address, const ConstBuffer* buffers, size_t count) override;
    void receive(const MutableBuffer* buffers, size_t count, bool completeFill,
                 const ReceiveHandler& handler) override;
    void receiveFrom(const MutableBuffer* buffers, size_t count,
                     const ReceiveFromHandler& handler) override;
    void setSockOpt(int level, int name, const void* value, size_t length) override;
    size_t getSockOpt(int level, int name, void* value, size_t length) override;
    SocketAddress localAddress() override { return local_; }
    SocketAddress remoteAddress() override { return remote_; }
    SocketAddress transportAddress() override { return remote_; }
    void cancel() override;
    void attach(std::shared_ptr<void> object) override;

private:
    void schedulePump();
    void pumpReceive();
    void completeSend();

    std::shared_ptr<Reactor> reactor_;
    SocketAddress local_;
    SocketAddress remote_;
    AsyncHandle handle_;

    std::string inbound_;
    size_t inboundOffset_ = 0;
    // Where the pieces still in inbound_ end, as offsets into it.
    std::deque<size_t> pieceEnds_;
    bool ended_ = false;
    bool endWithLastBytes_ = false;
    int receiveError_ = 0;

    bool receivePending_ = false;
    std::vector<MutableBuffer> receiveRegions_;
    bool completeFill_ = false;
    size_t received_ = 0;
    ReceiveHandler receiveHandler_;
    size_t largestReceive_ = 0;

    bool sendPending_ = false;
    bool holdSends_ = false;
    std::vector<ConstBuffer> sendRegions_;
    SendHandler sendHandler_;
    int nextSendError_ = 0;
    size_t nextSendBytes_ = 0;
    bool nextSendFails_ = false;
    std::string written_;

    int cancelCount_ = 0;
    std::vector<std::shared_ptr<void>> attached_;
};

// Runs the reactor's ready work on the calling thread until none is left, at most
// `limit` handlers. Returns how many ran.
size_t runUntilIdle(AsioReactor& reactor, size_t limit = 1000000);

}  // namespace quorvel::testing
