/*
 * Runs the sending and receiving halves of a WebSocket over one asynchronous socket, sharing a
 * block of buffers between them. On the receiving side, bytes land in a header buffer, a state
 * machine splits them into frames, and data payloads pass through a ring into the owner's pending
 * read. On the sending side, data, control and raw bytes compete for one outstanding socket write,
 * and each finished write picks the next. Socket handlers clear their in-progress mark first, then
 * update state, and run the owner's completions late, because a completion may call back in or
 * release the object.
 */
#include "http/websocket/http_web_socket.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "foundation/log/logger.h"

namespace quorvel {

namespace {

const Logger logger("websocket");

// The longest frame header in the WebSocket protocol is 14 bytes (2 fixed, 8 of extended length, 4
// of mask key), so this leaves ample room.
constexpr size_t kSendHeaderSize = 64;
// Size a control frame's buffer has before it is written. The largest such frame needs 2 bytes of
// header, 4 of key and 125 of payload, 131 in all.
constexpr size_t kControlFrameReserve = 256;

std::string makeLogPrefix(AsyncSocket& socket) {
    std::ostringstream prefix;
    prefix << "[" << socket.localAddress() << " <-> " << socket.remoteAddress() << "]";
    return prefix.str();
}

}  // namespace

HttpWebSocket::SocketBuffers::SocketBuffers()
    : sendHeader(std::make_unique<uint8_t[]>(kSendHeaderSize)),
      headerBuffer(std::make_unique<uint8_t[]>(kHeaderBufferSize)),
      readRing(kReadRingSize) {}

// The length check comes before anything is copied or started, so an oversized start throws with
// the socket unused. The log prefix must be set before processReceived, which logs. Parsing here
// can already send a pong or a close, but no owner completion can run, as no read has been
// registered yet.
HttpWebSocket::HttpWebSocket(std::shared_ptr<Reactor> reactor, std::shared_ptr<AsyncSocket> socket,
                             std::shared_ptr<RandomSource> randomSource, bool isServer,
                             std::span<const uint8_t> initialBytes)
    : reactor_(std::move(reactor)),
      socket_(std::move(socket)),
      randomSource_(std::move(randomSource)),
      isServer_(isServer) {
    if (initialBytes.size() > kHeaderBufferSize) {
        throw std::length_error("Too many bytes received ahead of the WebSocket");
    }
    buffers_ = std::make_shared<SocketBuffers>();
    logPrefix_ = makeLogPrefix(*socket_);
    if (!initialBytes.empty()) {
        std::memcpy(buffers_->headerBuffer.get(), initialBytes.data(), initialBytes.size());
        headerBytes_ = initialBytes.size();
    }
    processReceived();
}

// The buffers are attached before the cancel: this object's own reference to them goes away right
// after this body, while a cancelled operation may still point into them. The socket itself can
// live on through other holders of the shared pointer.
HttpWebSocket::~HttpWebSocket() {
    socket_->attach(buffers_);
    socket_->cancel();
}

// Clearing messageStarted_ makes the next send carry the text or binary opcode instead of a
// continuation. The type stays set until a send with endOfMessage resets it to None, after which
// send throws until this is called again.
void HttpWebSocket::startMessage(websocket::MessageType type) {
    messageType_ = type;
    messageStarted_ = false;
}

// Builds one frame and leaves it in sendBuffers for sendNext, which may write it now or after a
// control or raw write. On a server the caller's payload is referenced, not copied, so those bytes
// must stay valid until the completion; a client's payload is copied while being masked.
void HttpWebSocket::send(const ConstBuffer* buffers, size_t count, bool endOfMessage,
                         const SendHandler& completion) {
    if (sendBufferCount_ != 0) {
        throw std::logic_error("Send already in progress");
    }
    if (messageType_ == websocket::None) {
        throw std::logic_error("startMessage was not called");
    }
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        total += buffers[i].size;
    }
    // The completion is posted rather than called, so the caller never sees it run inside send
    // itself.
    if (!connected_) {
        reactor_->post(handle_, [completion] {
            if (completion) {
                completion(0, websocket::NotConnected);
            }
        });
        return;
    }

    // The opcode goes on the first frame of a message and the rest are continuations. A text
    // message sent in two calls starts with 0x01 and then 0x80: a continuation with the FIN bit
    // set.
    uint8_t firstByte = messageStarted_                   ? websocket::ContinuationFrame
                        : messageType_ == websocket::Text ? websocket::TextFrame
                                                          : websocket::BinaryFrame;
    if (endOfMessage) {
        firstByte |= websocket::kFinBit;
    }
    SocketBuffers& b = *buffers_;
    uint8_t* header = b.sendHeader.get();
    if (isServer_) {
        const size_t headerSize = websocket::writeFrameHeader(header, firstByte, total, nullptr);
        // The header is the first region even when the payload is empty, so sendBufferCount_ is at
        // least 1 for a prepared frame and can serve as the mark of a pending send.
        b.sendBuffers.assign(1, ConstBuffer{header, headerSize});
        b.sendBuffers.insert(b.sendBuffers.end(), buffers, buffers + count);
        sendFrameSize_ = headerSize + total;
        logf(logger, log::Spam, "%s Prepared unmasked send of %u bytes, header size %u", logPrefix_,
             total, headerSize);
    } else {
        uint8_t key[websocket::kMaskKeySize];
        randomSource_->fill(key, sizeof key);
        const size_t headerSize = websocket::writeFrameHeader(header, firstByte, total, key);
        // Grows when needed and is not shrunk, so the region below is given `total` as its length
        // and not the vector's size.
        if (b.maskedPayload.size() < total) {
            b.maskedPayload.resize(total);
        }
        size_t offset = 0;
        size_t keyIndex = 0;
        for (size_t i = 0; i < count; ++i) {
            // The key position carries over from one buffer to the next, because the peer unmasks
            // the payload as one run. With buffers of 3 and 5 bytes, the second starts at key byte
            // 3, not at 0.
            keyIndex = websocket::maskCopy(b.maskedPayload.data() + offset,
                                           static_cast<const uint8_t*>(buffers[i].data),
                                           buffers[i].size, key, keyIndex);
            offset += buffers[i].size;
        }
        b.sendBuffers.assign(
            {ConstBuffer{header, headerSize}, ConstBuffer{b.maskedPayload.data(), total}});
        sendFrameSize_ = headerSize + total;
        logf(logger, log::Spam, "%s Prepared masked send of %u bytes, header size %u", logPrefix_,
             total, headerSize);
    }
    messageStarted_ = true;
    if (endOfMessage) {
        messageType_ = websocket::None;
    }
    // From here the frame counts as pending and another send throws, until onDataSent or
    // dropDataAfterClose sets the count back to 0.
    sendBufferCount_ = b.sendBuffers.size();
    sendTotal_ = total;
    sendCompletion_ = completion;
    sendNext();
}

std::shared_ptr<AsyncSocket> HttpWebSocket::baseSocket() {
    return socket_;
}

// Copies the bytes, so the caller's buffer is free on return. Frames queued while this write is
// out wait for onRawSent, which calls sendNext.
void HttpWebSocket::sendRaw(const void* bytes, size_t length) {
    if (sending_ != Sending::Nothing) {
        throw std::logic_error("Send already in progress");
    }
    SocketBuffers& b = *buffers_;
    const auto* first = static_cast<const uint8_t*>(bytes);
    b.rawBytes.assign(first, first + length);
    const ConstBuffer region{b.rawBytes.data(), b.rawBytes.size()};
    socket_->send(&region, 1, makeDelegate<&HttpWebSocket::onRawSent>(this));
    sending_ = Sending::Raw;
}

// Writes a complete frame into a queue slot and tries to send it. The frame is built whole here,
// mask included, so it can wait in the queue independently of the payload pointer, which for a
// pong points into the header buffer that is about to be shifted.
void HttpWebSocket::queueControl(uint8_t opcode, const uint8_t* payload, size_t length) {
    if (length > websocket::kMaxControlPayload) {
        throw std::logic_error("Control frame too long");
    }
    uint8_t key[websocket::kMaskKeySize];
    if (!isServer_) {
        randomSource_->fill(key, sizeof key);
    }
    std::vector<uint8_t>& frame = controlSlot(opcode);
    const size_t headerSize = websocket::writeFrameHeader(frame.data(), websocket::kFinBit | opcode,
                                                          length, isServer_ ? nullptr : key);
    if (length > 0) {
        if (isServer_) {
            std::memcpy(frame.data() + headerSize, payload, length);
        } else {
            websocket::maskCopy(frame.data() + headerSize, payload, length, key, 0);
        }
    }
    // Cuts the slot from its reserve to the real frame length, since sendNext writes frame.size()
    // bytes and onControlSent compares against it. An unmasked pong of 5 bytes ends up 7 long.
    frame.resize(headerSize + length);
    // Set before sendNext runs, so that a data frame still waiting behind this close is dropped
    // and not written after it.
    if (opcode == websocket::CloseFrame) {
        closeSent_ = true;
    }
    sendNext();
}

std::vector<uint8_t>& HttpWebSocket::controlSlot(uint8_t opcode) {
    std::deque<std::vector<uint8_t>>& queue = buffers_->controlQueue;
    // A peer that pings and never reads would otherwise grow the queue without end:
    // one pong waits at most, and a later ping's payload replaces the earlier one's.
    if (opcode == websocket::PongFrame) {
        // While a control write is out, the front frame's bytes are in use by the socket and must
        // not be changed. If pong A is being written and pings B and C arrive, B's pong takes
        // index 1 and C's overwrites it, so the peer gets A and C.
        const size_t firstWaiting = sending_ == Sending::Control ? 1 : 0;
        for (size_t i = firstWaiting; i < queue.size(); ++i) {
            if ((queue[i][0] & websocket::kOpcodeMask) == websocket::PongFrame) {
                // An earlier queueControl cut this slot down to its frame, so the full reserve is
                // restored before a possibly longer frame is written into it.
                queue[i].resize(kControlFrameReserve);
                return queue[i];
            }
        }
    }
    return queue.emplace_back(kControlFrameReserve);
}

// Chooses the next socket write: control frames first, then the prepared data frame. It returns at
// once while a write is out, so callers may call it freely and the handler of that write calls it
// again on success. sending_ is set after the socket call, which relies on the completion not
// arriving inside that call.
void HttpWebSocket::sendNext() {
    if (sending_ != Sending::Nothing) {
        return;
    }
    SocketBuffers& b = *buffers_;
    if (!b.controlQueue.empty()) {
        const std::vector<uint8_t>& frame = b.controlQueue.front();
        logf(logger, log::Spam, "%s Sending control message of size %u", logPrefix_, frame.size());
        const ConstBuffer region{frame.data(), frame.size()};
        socket_->send(&region, 1, makeDelegate<&HttpWebSocket::onControlSent>(this));
        sending_ = Sending::Control;
    } else if (sendBufferCount_ != 0 && closeSent_) {
        dropDataAfterClose();
    } else if (sendBufferCount_ != 0) {
        logf(logger, log::Spam, "%s Sending data message of size %u", logPrefix_, sendFrameSize_);
        socket_->send(b.sendBuffers.data(), sendBufferCount_,
                      makeDelegate<&HttpWebSocket::onDataSent>(this));
        sending_ = Sending::Data;
    }
}

void HttpWebSocket::dropDataAfterClose() {
    // Nothing may follow a close on the wire: the waiting frame is not sent.
    logf(logger, log::Info, "%s Dropping data message of size %u after close", logPrefix_,
         sendFrameSize_);
    // Clears the pending frame before its completion is posted. The post keeps owner code out of
    // whichever handler or queueControl call led here.
    sendBufferCount_ = 0;
    sendTotal_ = 0;
    const SendHandler completion = std::exchange(sendCompletion_, SendHandler());
    reactor_->post(handle_, [completion] {
        if (completion) {
            completion(0, websocket::NotConnected);
        }
    });
}

// The frame stays at the front of the queue until its write has finished, because the socket reads
// from its storage. A short write counts as a failure, reported as NotConnected if the socket gave
// no error. `self` keeps the object alive if the owner drops it inside the completion that fail
// runs.
void HttpWebSocket::onControlSent(size_t bytes, int error) {
    const auto self = weak_from_this().lock();
    sending_ = Sending::Nothing;
    SocketBuffers& b = *buffers_;
    const size_t frameSize = b.controlQueue.front().size();
    if (error == 0 && bytes == frameSize) {
        logf(logger, log::Spam, "%s Finished sending control message of size %u", logPrefix_,
             frameSize);
        b.controlQueue.pop_front();
        sendNext();
        return;
    }
    const int reported = error != 0 ? error : websocket::NotConnected;
    logf(logger, log::Notice, "%s Failed to send control message: %s", logPrefix_, reported);
    fail(reported);
}

// Clears the pending state and takes the completion out first, so that the completion can call
// send again. The socket reports header and payload together, the owner gets the payload alone: a
// client's 5-byte payload makes an 11-byte frame, so 11 must be written and the completion
// receives 5.
void HttpWebSocket::onDataSent(size_t bytes, int error) {
    const auto self = weak_from_this().lock();
    sending_ = Sending::Nothing;
    sendBufferCount_ = 0;
    const SendHandler completion = std::exchange(sendCompletion_, SendHandler());
    const size_t total = std::exchange(sendTotal_, 0);
    if (error == 0 && bytes == sendFrameSize_) {
        logf(logger, log::Spam, "%s Finished sending data message of size %u", logPrefix_,
             sendFrameSize_);
        // Goes before the completion so that a pong or close queued during this write goes out
        // ahead of any data the completion sends.
        sendNext();
        if (completion) {
            completion(total, 0);
        }
        return;
    }
    // Part of a frame may be on the wire: nothing sent after it could be framed
    // correctly, so the connection ends here.
    const int reported = error != 0 ? error : websocket::NotConnected;
    logf(logger, log::Notice, "%s Failed to send data message: %s", logPrefix_, reported);
    // A pending read therefore completes with the error before the send's own completion does.
    fail(reported);
    if (completion) {
        completion(0, reported);
    }
}

void HttpWebSocket::onRawSent(size_t bytes, int error) {
    const auto self = weak_from_this().lock();
    sending_ = Sending::Nothing;
    if (error == 0 && bytes == buffers_->rawBytes.size()) {
        sendNext();
        return;
    }
    const int reported = error != 0 ? error : websocket::NotConnected;
    logf(logger, log::Notice, "%s Failed to send response: %s", logPrefix_, reported);
    fail(reported);
}

// Marks the connection closed and ends the pending read, if there is one. The read and its
// completion are removed before the call, so the owner's buffers are not written again and the
// completion cannot run twice. With no read pending nothing is reported here; a later receive or
// send completes with NotConnected.
void HttpWebSocket::fail(int error) {
    connected_ = false;
    userRead_.reset();
    const ReceiveHandler completion = std::exchange(receiveCompletion_, ReceiveHandler());
    if (completion) {
        completion(0, websocket::None, false, error, true);
    }
}

void HttpWebSocket::failWithClose(uint16_t status, const char* reason) {
    logf(logger, log::Notice, "%s Closing with status %u: %s", logPrefix_, status, reason);
    // Set first so that processReceived leaves its loop and parses nothing more, even if a later
    // receive posts another run.
    receiveState_ = ReceiveState::Stopped;
    if (!closeSent_) {
        // The close payload is the status in network byte order: 1002 becomes 0x03 0xEA. The
        // reason text goes to the log and is not sent.
        const uint8_t payload[2] = {static_cast<uint8_t>(status >> 8),
                                    static_cast<uint8_t>(status & 0xFF)};
        queueControl(websocket::CloseFrame, payload, sizeof payload);
    }
    fail(status);
}

// Appends behind the bytes already held. The read may bring payload and further frames along with
// the header; they stay in the header buffer, where handleControl, handleData and the next
// parseHeader take them from the front.
void HttpWebSocket::startHeaderReceive() {
    logf(logger, log::Spam, "%s Starting header receive", logPrefix_);
    const MutableBuffer region{buffers_->headerBuffer.get() + headerBytes_,
                               std::min(kHeaderReadBytes, kHeaderBufferSize - headerBytes_)};
    socket_->receive(&region, 1, false, makeDelegate<&HttpWebSocket::onHeaderReceived>(this));
    receiveInProgress_ = true;
}

void HttpWebSocket::onHeaderReceived(size_t bytes, int error, bool endOfStream) {
    const auto self = weak_from_this().lock();
    if (receiveFailed("%s Header receive failed: %d, %s", error, endOfStream)) {
        return;
    }
    logf(logger, log::Spam, "%s Read %u bytes of header data", logPrefix_, bytes);
    headerBytes_ += std::min(bytes, kHeaderBufferSize - headerBytes_);
    processReceived();
}

// The header, control and data handlers call this before anything else, since processReceived does
// nothing while receiveInProgress_ is set. The mark is cleared on success too.
bool HttpWebSocket::receiveFailed(const char* format, int error, bool endOfStream) {
    receiveInProgress_ = false;
    if (error == 0 && !endOfStream) {
        return false;
    }
    logf(logger, log::Info, format, logPrefix_, error, endOfStream ? 1 : 0);
    // The peer's close is the normal end: closed, with no error.
    fail(endOfStream ? 0 : error);
    return true;
}

// Drives the receive states. Each step returns true when the next state can run at once, and false
// when it has started a read, must wait for the owner or has stopped. During a socket read it must
// not run: the steps shift the header buffer and write to the ring, which the read may be filling.
// A wait for the owner ends with the run that receive posts.
void HttpWebSocket::processReceived() {
    if (receiveInProgress_) {
        return;
    }
    bool more = true;
    while (more) {
        switch (receiveState_) {
            case ReceiveState::Header:
                more = parseHeader();
                break;
            case ReceiveState::ControlPayload:
                more = handleControl();
                break;
            case ReceiveState::DataPayload:
                more = handleData();
                break;
            case ReceiveState::Stopped:
                more = false;
                break;
        }
    }
}

// Parses the frame header at the front of the buffer. It holds back while the previous frame's
// payload or end mark is undelivered, because opcode_ and endPending_ describe one frame at a time
// and the next data frame would overwrite them.
bool HttpWebSocket::parseHeader() {
    // The next frame waits until the owner has taken the previous one completely.
    if (!buffers_->readRing.isEmpty() || endPending_) {
        return false;
    }
    const uint8_t* data = buffers_->headerBuffer.get();
    if (headerBytes_ < 2) {
        logf(logger, log::Spam, "%s Not yet received header size (%u/%u)", logPrefix_, headerBytes_,
             headerNeeded_);
        startHeaderReceive();
        return false;
    }
    // The first two bytes tell the full header size, which is why two are needed before asking. A
    // masked 300-byte payload has 2 bytes of fixed header, 2 of extended length and 4 of key, so 8
    // are needed.
    headerNeeded_ = websocket::frameHeaderSize(data, headerBytes_);
    if (headerBytes_ < headerNeeded_) {
        logf(logger, log::Spam, "%s Not yet received recalculated header size (%u/%u)", logPrefix_,
             headerBytes_, headerNeeded_);
        startHeaderReceive();
        return false;
    }
    const websocket::FrameHeader header = websocket::readFrameHeader(data);
    const bool control = (header.opcode & websocket::kControlBit) != 0;
    if (const char* fault = websocket::frameHeaderFault(header, !isServer_, messageOpen_)) {
        failWithClose(websocket::ProtocolError, fault);
        return false;
    }
    // A control frame may come between the fragments of a message, so it leaves the message's
    // opcode, byte count, end mark and open flag as they are.
    if (control) {
        controlOpcode_ = header.opcode;
    } else {
        const uint64_t messageSoFar =
            header.opcode != websocket::ContinuationFrame ? 0 : messageBytes_;
        // Compares against the room left instead of adding, so a huge length cannot overflow. With
        // a limit of 16777216 and 16777000 bytes so far, 216 remain and a 300-byte fragment is
        // refused. The inner min keeps the subtraction from wrapping if the limit was lowered in
        // the middle of a message.
        if (header.payloadLength > maxMessageSize_ - std::min(messageSoFar, maxMessageSize_)) {
            failWithClose(websocket::MessageTooBig, "message over the maximum size");
            return false;
        }
        if (header.opcode != websocket::ContinuationFrame) {
            opcode_ = header.opcode;
        }
        messageBytes_ = messageSoFar + header.payloadLength;
        endPending_ = header.fin;
        messageOpen_ = !header.fin;
    }
    payloadLength_ = header.payloadLength;
    payloadRemaining_ = header.payloadLength;
    masked_ = header.masked;
    std::memcpy(maskKey_, header.maskKey, sizeof maskKey_);
    maskIndex_ = 0;
    dropHeaderBytes(header.size);
    receiveState_ = control ? ReceiveState::ControlPayload : ReceiveState::DataPayload;
    headerNeeded_ = 2;
    return true;
}

// Collects the whole payload at the front of the header buffer before acting on it. With 4 of 10
// bytes present, it reads the other 6 to offset 4 and is entered again from onControlReceived.
bool HttpWebSocket::handleControl() {
    logf(logger, log::Debug, "%s Receiving control message 0x%x", logPrefix_,
         static_cast<unsigned>(controlOpcode_));
    uint8_t* data = buffers_->headerBuffer.get();
    if (headerBytes_ < payloadLength_) {
        payloadRemaining_ = payloadLength_ - headerBytes_;
        const MutableBuffer region{data + headerBytes_, static_cast<size_t>(payloadRemaining_)};
        socket_->receive(&region, 1, true, makeDelegate<&HttpWebSocket::onControlReceived>(this));
        receiveInProgress_ = true;
        return false;
    }
    const auto length = static_cast<size_t>(payloadLength_);
    if (masked_) {
        websocket::maskInPlace(data, length, maskKey_, 0);
    }
    payloadRemaining_ = 0;
    // Must come before the bytes are dropped: a pong copies its payload from the front of the
    // header buffer.
    dispatchControl(controlOpcode_);
    dropHeaderBytes(length);
    if (receiveState_ == ReceiveState::ControlPayload) {
        receiveState_ = ReceiveState::Header;
    }
    headerNeeded_ = 2;
    return true;
}

void HttpWebSocket::onControlReceived(size_t bytes, int error, bool endOfStream) {
    const auto self = weak_from_this().lock();
    if (receiveFailed("%s Control receive failed: %d, %s", error, endOfStream)) {
        return;
    }
    headerBytes_ += std::min(bytes, static_cast<size_t>(payloadRemaining_));
    processReceived();
}

void HttpWebSocket::dispatchControl(uint8_t frameOpcode) {
    switch (frameOpcode) {
        case websocket::CloseFrame:
            handleClose();
            break;
        case websocket::PingFrame:
            queueControl(websocket::PongFrame, buffers_->headerBuffer.get(),
                         static_cast<size_t>(payloadLength_));
            break;
        default:
            logf(logger, log::Info, "%s Received unknown control op-code %u", logPrefix_,
                 static_cast<unsigned>(frameOpcode));
            break;
    }
}

// Answers with a close unless one has already gone out, which keeps the two ends from replying to
// each other's closes. The owner's read then ends as closed with error 0, unlike a failed
// connection.
void HttpWebSocket::handleClose() {
    logf(logger, log::Info, "%s Got close message", logPrefix_);
    if (!closeSent_) {
        queueControl(websocket::CloseFrame, nullptr, 0);
    }
    connected_ = false;
    userRead_.reset();
    const ReceiveHandler completion = std::exchange(receiveCompletion_, ReceiveHandler());
    if (completion) {
        completion(0, websocket::None, false, 0, true);
    }
}

// Moves the frame's payload into the ring, first from bytes that arrived with the header, then by
// reads straight into the ring. Of a 100-byte payload with 30 bytes already here, 30 are unmasked
// and copied and 70 are read from the socket. Bytes of following frames stay in the header buffer,
// as inHeader never exceeds payloadRemaining_.
bool HttpWebSocket::handleData() {
    SocketBuffer& ring = buffers_->readRing;
    const size_t inHeader =
        static_cast<size_t>(std::min<uint64_t>(payloadRemaining_, headerBytes_));
    if (inHeader > 0) {
        // Unmask only what the ring takes now: the rest stays masked for the next turn.
        const auto taken = static_cast<size_t>(std::min<uint64_t>(inHeader, ring.freeSpace()));
        uint8_t* data = buffers_->headerBuffer.get();
        if (masked_) {
            maskIndex_ = websocket::maskInPlace(data, taken, maskKey_, maskIndex_);
        }
        ring.write(data, static_cast<int>(taken));
        deliverToUser();
        logf(logger, log::Spam,
             "%s Got start of data message size %u, read %u bytes, wrote %u to read buffers",
             logPrefix_, payloadRemaining_, headerBytes_, taken);
        payloadRemaining_ -= taken;
        dropHeaderBytes(taken);
        // Hands over a part of the frame without waiting for the rest. When nothing remains, the
        // call further down does it, together with the end of the message.
        if (payloadRemaining_ != 0) {
            finishUserReceive();
        }
        // The ring was full. The remaining bytes wait here until the owner's next receive makes
        // room and posts another run.
        if (taken < inHeader) {
            return false;
        }
    }
    if (payloadRemaining_ != 0) {
        logf(logger, log::Spam, "%s Waiting for %u more bytes of data", logPrefix_,
             payloadRemaining_);
        startDataReceive();
        return false;
    }
    finishUserReceive();
    if (receiveState_ == ReceiveState::DataPayload) {
        receiveState_ = ReceiveState::Header;
    }
    headerNeeded_ = 2;
    return true;
}

void HttpWebSocket::startDataReceive() {
    SocketBuffers& b = *buffers_;
    // Limited to what is left of this frame, so the next frame's header cannot land in the ring.
    // The regions are kept for onDataReceived, which unmasks the bytes where they were written. No
    // regions means a full ring: no read starts, and the owner's next receive gets things going
    // again.
    dataRegionCount_ =
        static_cast<size_t>(b.readRing.writeRegionsUpTo(b.dataRegions, payloadRemaining_));
    if (dataRegionCount_ == 0) {
        return;
    }
    size_t total = 0;
    for (size_t i = 0; i < dataRegionCount_; ++i) {
        total += b.dataRegions[i].size;
    }
    logf(logger, log::Spam, "%s Starting data read of size %u into %u buffers", logPrefix_, total,
         dataRegionCount_);
    socket_->receive(b.dataRegions, dataRegionCount_, true,
                     makeDelegate<&HttpWebSocket::onDataReceived>(this));
    receiveInProgress_ = true;
}

void HttpWebSocket::onDataReceived(size_t bytes, int error, bool endOfStream) {
    const auto self = weak_from_this().lock();
    if (receiveFailed("%s Data receive failed: %d, %s", error, endOfStream)) {
        return;
    }
    logf(logger, log::Spam, "%s Read %u bytes of data", logPrefix_, bytes);
    SocketBuffers& b = *buffers_;
    size_t counted = 0;
    // Walks the regions in the order they were filled, carrying the mask position along. With
    // regions of 100 and 400 bytes and 250 received, it unmasks 100 and then 150. This has to
    // precede advanceWrite, which makes the bytes readable.
    for (size_t i = 0; i < dataRegionCount_ && counted < bytes; ++i) {
        const size_t inRegion = std::min(bytes - counted, b.dataRegions[i].size);
        if (masked_) {
            maskIndex_ = websocket::maskInPlace(static_cast<uint8_t*>(b.dataRegions[i].data),
                                                inRegion, maskKey_, maskIndex_);
        }
        counted += inRegion;
    }
    b.readRing.advanceWrite(std::min<uint64_t>(counted, b.readRing.freeSpace()));
    deliverToUser();
    // Reduced before finishUserReceive, whose end-of-message test needs the remaining count to be
    // 0.
    payloadRemaining_ -= counted;
    finishUserReceive();
    processReceived();
}

// Completes the pending read as soon as it holds some bytes; it does not wait for the owner's
// buffers to fill. The end is reported with the last bytes only: a final 10-byte frame read
// through 4-byte buffers gives 4, 4 and 2, and just the third carries the end mark.
void HttpWebSocket::finishUserReceive() {
    const bool endOfMessage = endPending_ && payloadRemaining_ == 0 && buffers_->readRing.isEmpty();
    // An empty last frame brings no bytes, but its end still completes a read.
    if (!userRead_ || (userRead_->delivered == 0 && !endOfMessage)) {
        logf(logger, log::Spam, "%s User receive not yet complete", logPrefix_);
        return;
    }
    const websocket::MessageType type =
        opcode_ == websocket::TextFrame ? websocket::Text : websocket::Binary;
    const size_t delivered = userRead_->delivered;
    logf(logger, log::Spam, "%s Finishing user receive of size %u, type=%s, end=%s", logPrefix_,
         delivered, static_cast<int>(type), endOfMessage ? 1 : 0);
    // Cleared before the completion runs, which lets parseHeader move on to the next frame.
    if (endOfMessage) {
        endPending_ = false;
    }
    completeUserReceive(delivered, type, endOfMessage, 0, false);
}

void HttpWebSocket::deliverToUser() {
    if (!userRead_) {
        return;
    }
    UserRead& read = *userRead_;
    SocketBuffer& ring = buffers_->readRing;
    // Fills the owner's buffers in order and remembers the position between calls. With 6 bytes in
    // the ring and buffers of 4 and 8, the first gets 4 and the second 2, leaving index 1 and
    // offset 2. Empty buffers are stepped over.
    while (!ring.isEmpty() && read.index < read.buffers.size()) {
        const MutableBuffer& target = read.buffers[read.index];
        const size_t room = target.size - read.offset;
        if (room == 0) {
            ++read.index;
            read.offset = 0;
            continue;
        }
        // The ring holds at most kReadRingSize bytes, so a chunk fits an int.
        const auto chunk =
            static_cast<size_t>(ring.read(static_cast<uint8_t*>(target.data) + read.offset,
                                          static_cast<int>(std::min<size_t>(room, kReadRingSize))));
        read.offset += chunk;
        read.delivered += chunk;
    }
}

// The pending read is gone before the completion runs, so the completion can call receive again
// without hitting the "Read already in progress" check.
void HttpWebSocket::completeUserReceive(size_t bytes, websocket::MessageType type,
                                        bool endOfMessage, int error, bool closed) {
    userRead_.reset();
    const ReceiveHandler completion = std::exchange(receiveCompletion_, ReceiveHandler());
    if (completion) {
        completion(bytes, type, endOfMessage, error, closed);
    }
}

// Registers the owner's read and fills it at once from the ring, but completes it from a posted
// call, so the completion never runs inside receive. The buffer list is copied; the memory it
// points to must stay valid until the completion.
void HttpWebSocket::receive(const MutableBuffer* buffers, size_t count,
                            const ReceiveHandler& completion) {
    if (connected_ && userRead_) {
        throw std::logic_error("Read already in progress");
    }
    if (!connected_) {
        logf(logger, log::Notice, "%s Can't receive, not connected", logPrefix_);
        reactor_->post(handle_, [completion] {
            if (completion) {
                completion(0, websocket::None, false, websocket::NotConnected, false);
            }
        });
        return;
    }
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        total += buffers[i].size;
    }
    logf(logger, log::Spam, "%s Starting user receive of size %u", logPrefix_, total);
    receiveCompletion_ = completion;
    UserRead read;
    read.buffers.assign(buffers, buffers + count);
    userRead_ = std::move(read);
    deliverToUser();
    reactor_->post(handle_, [this] {
        const auto self = weak_from_this().lock();
        // Goes first because it may clear endPending_, without which parseHeader would keep
        // waiting. If a socket handler has completed the read in the meantime, this finds nothing
        // to do.
        finishUserReceive();
        if (!receiveInProgress_) {
            processReceived();
        }
    });
}

// Shifts the remaining bytes to the front, where the parser expects the next header or payload:
// dropping 6 of 20 leaves 14 at offset 0. `count` must not exceed headerBytes_, or the subtraction
// would wrap. memmove is needed as the ranges can overlap.
void HttpWebSocket::dropHeaderBytes(size_t count) {
    uint8_t* data = buffers_->headerBuffer.get();
    std::memmove(data, data + count, headerBytes_ - count);
    headerBytes_ -= count;
}

}  // namespace quorvel
