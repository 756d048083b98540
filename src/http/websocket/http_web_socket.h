#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/base/async_handle.h"
#include "foundation/base/random_source.h"
#include "foundation/buffers/socket_buffer.h"
#include "foundation/net/async_socket.h"
#include "foundation/reactor/reactor.h"
#include "http/websocket/websocket.h"
#include "http/websocket/websocket_frame.h"

namespace quorvel {

// The WebSocket over a connected AsyncSocket whose upgrade is done: a server sends
// its frames unmasked, a client masks each with a fresh key from the random source.
//
// Create with std::make_shared on the reactor thread; every call, completion and
// post runs there. The constructor starts reading frames at once (the bytes that
// the upgrade had read past its answer are taken first): pings are answered with
// pongs and a peer's close with an empty close, whether or not the owner reads.
// Control frames go out ahead of data frames, and at most one pong waits behind the
// frame being written: a later ping's payload replaces the waiting pong's. A frame
// the peer may not send (reserved bits or opcodes, a masked frame from a server, a
// fragmented or over-long control frame, fragments out of order, a length over 2^63)
// or a message over the maximum message size is answered with a close of status
// ProtocolError or MessageTooBig and fails the connection with that code; a data
// frame still waiting then completes with NotConnected, as nothing follows a close.
// A failed or short data write fails the connection too.
//
// Destruction cancels the socket's outstanding operations and ties the buffers they
// use to the socket, so no completion reaches a destroyed WebSocket.
class HttpWebSocket : public WebSocket, public std::enable_shared_from_this<HttpWebSocket> {
public:
    static constexpr size_t kHeaderBufferSize = 65536;
    static constexpr size_t kReadRingSize = 65536;
    // A header read takes up to this much, so that small frames arriving together
    // (acknowledgements, a stream of short messages) are parsed from one socket
    // read instead of costing a read for each header and each payload. Large
    // payloads still go straight into the ring.
    static constexpr size_t kHeaderReadBytes = 4096;
    static constexpr uint64_t kDefaultMaxMessageSize = 16 * 1024 * 1024;

    // Throws std::length_error when `initialBytes` exceed kHeaderBufferSize.
    HttpWebSocket(std::shared_ptr<Reactor> reactor, std::shared_ptr<AsyncSocket> socket,
                  std::shared_ptr<RandomSource> randomSource, bool isServer,
                  std::span<const uint8_t> initialBytes = {});
    ~HttpWebSocket() override;
    HttpWebSocket(const HttpWebSocket&) = delete;
    HttpWebSocket& operator=(const HttpWebSocket&) = delete;

    void startMessage(websocket::MessageType type) override;
    void send(const ConstBuffer* buffers, size_t count, bool endOfMessage,
              const SendHandler& completion) override;
    void receive(const MutableBuffer* buffers, size_t count,
                 const ReceiveHandler& completion) override;
    std::shared_ptr<AsyncSocket> baseSocket() override;

    // Sends bytes outside any frame (the server's upgrade answer), before any message.
    // Throws std::logic_error "Send already in progress" while a socket send is out.
    void sendRaw(const void* bytes, size_t length);

    // The largest message (sum of its frames' payloads) accepted from the peer; it
    // bounds what an owner that assembles messages can be made to hold.
    void setMaxMessageSize(uint64_t bytes) { maxMessageSize_ = bytes; }
    uint64_t maxMessageSize() const { return maxMessageSize_; }

private:
    // Owned through a shared pointer so that it can outlive the WebSocket, tied to
    // the socket while an operation may still use it.
    struct SocketBuffers {
        SocketBuffers();
        std::unique_ptr<uint8_t[]> sendHeader;
        std::vector<uint8_t> maskedPayload;
        std::vector<ConstBuffer> sendBuffers;
        std::unique_ptr<uint8_t[]> headerBuffer;
        std::deque<std::vector<uint8_t>> controlQueue;
        // The copy of a raw send, apart from the masked payload a client send may fill.
        std::vector<uint8_t> rawBytes;
        MutableBuffer dataRegions[2] = {};
        // Payload not yet taken by the owner; what does not fit waits in the socket.
        SocketBuffer readRing;
    };

    // The one socket send of this object that may be outstanding.
    enum class Sending {
        Nothing,
        Raw,
        Control,
        Data,
    };

    // The owner's one pending read: the list of its buffers (the bytes are the
    // owner's) and how far they are filled.
    struct UserRead {
        std::vector<MutableBuffer> buffers;
        size_t index = 0;
        size_t offset = 0;
        size_t delivered = 0;
    };

    enum class ReceiveState {
        Header,
        ControlPayload,
        DataPayload,
        // After a protocol error: the rest of the stream is not read.
        Stopped,
    };

    // Sending.
    void queueControl(uint8_t opcode, const uint8_t* payload, size_t length);
    // The queued frame that a control frame of `opcode` is to be written into.
    std::vector<uint8_t>& controlSlot(uint8_t opcode);
    void sendNext();
    void dropDataAfterClose();
    void onControlSent(size_t bytes, int error);
    void onDataSent(size_t bytes, int error);
    void onRawSent(size_t bytes, int error);
    void fail(int error);
    void failWithClose(uint16_t status, const char* reason);

    // Reading.
    void startHeaderReceive();
    void onHeaderReceived(size_t bytes, int error, bool endOfStream);
    // Ends the socket read; on an error or the end of the stream logs `format`
    // (prefix, error, end flag), fails the connection and returns true.
    bool receiveFailed(const char* format, int error, bool endOfStream);
    void processReceived();
    bool parseHeader();
    bool handleControl();
    void onControlReceived(size_t bytes, int error, bool endOfStream);
    void dispatchControl(uint8_t frameOpcode);
    void handleClose();
    bool handleData();
    void startDataReceive();
    void onDataReceived(size_t bytes, int error, bool endOfStream);
    // Copies what the ring holds into the pending user read, as far as it has room.
    void deliverToUser();
    void finishUserReceive();
    void completeUserReceive(size_t bytes, websocket::MessageType type, bool endOfMessage,
                             int error, bool closed);
    void dropHeaderBytes(size_t count);

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<AsyncSocket> socket_;
    std::shared_ptr<RandomSource> randomSource_;
    bool isServer_;
    bool connected_ = true;
    bool closeSent_ = false;
    std::shared_ptr<SocketBuffers> buffers_;

    size_t sendBufferCount_ = 0;
    size_t sendTotal_ = 0;
    size_t sendFrameSize_ = 0;
    SendHandler sendCompletion_;
    Sending sending_ = Sending::Nothing;
    websocket::MessageType messageType_ = websocket::None;
    bool messageStarted_ = false;

    ReceiveState receiveState_ = ReceiveState::Header;
    size_t headerBytes_ = 0;
    size_t headerNeeded_ = 2;
    uint64_t payloadLength_ = 0;
    uint64_t payloadRemaining_ = 0;
    uint8_t opcode_ = 0;
    uint8_t controlOpcode_ = 0;
    // The current data frame ends its message and that end has not reached the owner
    // yet: the next frame waits for it, as it waits while the ring holds payload.
    bool endPending_ = false;
    // A data frame without FIN has come: only continuations may follow until one
    // with FIN ends the message.
    bool messageOpen_ = false;
    uint64_t messageBytes_ = 0;
    uint64_t maxMessageSize_ = kDefaultMaxMessageSize;
    bool receiveInProgress_ = false;
    size_t dataRegionCount_ = 0;
    ReceiveHandler receiveCompletion_;
    std::optional<UserRead> userRead_;
    bool masked_ = false;
    uint8_t maskKey_[websocket::kMaskKeySize] = {};
    size_t maskIndex_ = 0;

    AsyncHandle handle_;
    std::string logPrefix_;
};

}  // namespace quorvel
