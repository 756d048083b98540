/*
 * Drives one usrsctp AF_CONN socket as an asynchronous socket on the reactor thread. send, receive
 * and peekSid each record one request and post a step that works on it; library upcalls only post
 * onEvent, which tries whatever is open again. A step that would block keeps its request, and a
 * finished one clears it before calling the handler, so the handler may start the next request or
 * release the socket. When the link goes down socket_ becomes null, and the steps then end what is
 * open as failed.
 */
#include "p2p/sctp/sctp_udp_socket.h"

#include <cerrno>
#include <sstream>
#include <stdexcept>

#include <netinet/in.h>
#include <usrsctp.h>

#include "foundation/log/logger.h"
#include "foundation/net/socket_error.h"
#include "foundation/reactor/reactor.h"
#include "p2p/sctp/sctp_link_timing.h"
#include "p2p/sctp/sctp_socket_options.h"
#include "p2p/sctp/sctp_trace_dump.h"
#include "p2p/sctp/sctp_udp_output.h"
#include "platform/net/socket_numbers.h"

namespace quorvel {

namespace {

const Logger& socketLogger() {
    static const Logger logger("sctpudpsocket");
    return logger;
}

// The largest message one library send is given: a non-blocking send of a message
// bigger than the send buffer fails instead of waiting, so longer buffers go out as
// several messages of this size.
constexpr size_t kMaxMessageLength = 64 * 1024;
// What a peek reads of the next message: enough for the library to report its
// receive information.
constexpr size_t kPeekLength = 256;
// Given to a peek handler in place of a stream id when the peek ends with an error or the end of
// the data.
constexpr uint16_t kNoStream = 0xFFFF;

// Builds the library's form of an address from the link's handle, widened to pointer size, and a
// port in network byte order. bind and connect both pass the socket's own handle, so only the port
// tells the two ends apart.
sockaddr_conn connAddress(uint32_t connData, int port) {
    sockaddr_conn address{};
    address.sconn_family = AF_CONN;
    address.sconn_port = htons(static_cast<uint16_t>(port));
    address.sconn_addr = reinterpret_cast<void*>(static_cast<uintptr_t>(connData));
    return address;
}

std::string textOf(const SocketAddress& address) {
    std::ostringstream out;
    out << address;
    return out.str();
}

// Called before the library is touched, so a wrong address type leaves the socket as it was.
void requirePointToPoint(const SocketAddress& address) {
    if (address.addressType() != inet::PointToPoint) {
        throw std::invalid_argument("Unsupported address type");
    }
}

bool wouldBlock(int error) {
    return error == EWOULDBLOCK || error == EAGAIN;
}

template <typename Buffer>
size_t totalOf(const std::vector<Buffer>& buffers) {
    size_t total = 0;
    for (const Buffer& buffer : buffers) {
        total += buffer.size;
    }
    return total;
}

uintptr_t pointerValue(const void* pointer) {
    return reinterpret_cast<uintptr_t>(pointer);
}

}  // namespace

// Opens a new library socket for a link. If that fails the constructor throws while there is still
// nothing to close.
SctpUdpSocket::SctpUdpSocket(std::shared_ptr<Reactor> reactor, uint32_t connData,
                             std::shared_ptr<SctpUdpOutput> link)
    : reactor_(std::move(reactor)), connData_(connData), link_(std::move(link)) {
    socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    if (socket_ == nullptr) {
        throw SocketError(static_cast<unsigned>(errno), "Failed to open usrsctp socket");
    }
    logf(socketLogger(), log::Debug, "Created socket 0x%x, connData 0x%x", pointerValue(socket_),
         connData_);
    SctpLinkTiming::apply(socket_);
    setUp();
}

// Takes over a socket the library has already accepted and closes it later like its own. No link
// is stored, so transportAddress returns an empty address.
SctpUdpSocket::SctpUdpSocket(std::shared_ptr<Reactor> reactor, struct socket* accepted,
                             uint32_t connData)
    : reactor_(std::move(reactor)), socket_(accepted), connData_(connData) {
    logf(socketLogger(), log::Debug, "Using existing socket 0x%x, connData 0x%x",
         pointerValue(socket_), connData_);
    setUp();
}

void SctpUdpSocket::setUp() {
    // The steps run on the reactor thread, so a library call must return at once instead of
    // waiting.
    usrsctp_set_non_blocking(socket_, 1);
    // Without it the library reports no stream id with the data it returns.
    const int on = 1;
    usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
    // The library now holds a raw pointer to this object, which closeLibrarySocket has to clear
    // before the object goes away.
    usrsctp_set_upcall(socket_, &SctpUdpSocket::upcall, this);
}

// Requests that are still open are dropped here without a call to their handlers.
SctpUdpSocket::~SctpUdpSocket() {
    logf(socketLogger(), log::Debug, "Closing socket 0x%x, connData 0x%x", pointerValue(socket_),
         connData_);
    closeLibrarySocket();
}

void SctpUdpSocket::bind(const SocketAddress& address) {
    requirePointToPoint(address);
    requireOpen("bind");
    sockaddr_conn local = connAddress(connData_, address.port());
    if (usrsctp_bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        throw SocketBindError(static_cast<unsigned>(errno), address);
    }
    // Recorded only after the library has accepted the bind.
    localAddress_ = SocketAddress(inet::PointToPoint, std::string(), address.port());
}

// Wrong use throws, but a missing link or a refusal by the library is reported to the handler as
// false. With EINPROGRESS the answer comes later, through an upcall and checkConnect.
void SctpUdpSocket::connect(const SocketAddress& address, const ConnectHandler& handler) {
    if (connectState_ != ConnectState::Idle) {
        throw std::logic_error("Unexpected connect call");
    }
    requirePointToPoint(address);
    bool immediate = false;
    bool failed = false;
    if (socket_ == nullptr) {
        logf(socketLogger(), log::Notice, "Can't connect to %s, link down", textOf(address));
        failed = true;
    } else {
        sockaddr_conn remote = connAddress(connData_, address.port());
        const int result =
            usrsctp_connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
        if (result == 0) {
            immediate = true;
        } else if (errno != EINPROGRESS) {
            logf(socketLogger(), log::Notice, "Connection to %s failed: %d", textOf(address),
                 errno);
            failed = true;
        }
    }
    // An upcall raised inside usrsctp_connect only posts onEvent, so the state and the handler are
    // in place before checkConnect can run.
    connectState_ = ConnectState::Connecting;
    remoteAddress_ = address;
    connectHandler_ = handler;
    if (immediate || failed) {
        // Posted so that the handler never runs inside connect itself.
        reactor_->post(handle_, [this, immediate] { completeConnect(immediate); });
    }
}

// Only the buffer descriptions are copied, so the caller keeps the bytes alive until the handler
// runs. A filled send_.buffers marks a pending send, which is why a second call throws.
void SctpUdpSocket::send(const ConstBuffer* buffers, size_t count, const SendHandler& handler) {
    if (!send_.buffers.empty()) {
        throw std::logic_error("Unexpected send call");
    }
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        total += buffers[i].size;
    }
    // Single empty buffers are allowed as long as the total is above zero; sendStep skips them.
    if (count == 0 || total == 0) {
        throw std::invalid_argument("Empty send call");
    }
    send_.buffers.assign(buffers, buffers + count);
    send_.handler = handler;
    reactor_->post(handle_, [this] { sendStep(); });
}

void SctpUdpSocket::sendOnStream(uint16_t streamId, const ConstBuffer* buffers, size_t count,
                                 const SendHandler& handler) {
    // The id is stored, so a later plain send uses the same stream until another id is set or
    // cancel puts it back to 0.
    streamId_ = streamId;
    send(buffers, count, handler);
}

void SctpUdpSocket::sendTo(const SocketAddress&, const ConstBuffer*, size_t) {
    throw std::logic_error("sendTo not supported for SCTP sockets");
}

// Without completeFill the receive ends at the end of a message or once nothing more is waiting
// after some bytes. With it, only full buffers, an error or the end of the stream complete it. The
// buffers must stay valid until then.
void SctpUdpSocket::receive(const MutableBuffer* buffers, size_t count, bool completeFill,
                            const ReceiveHandler& handler) {
    if (!receive_.buffers.empty()) {
        throw std::logic_error("Unexpected recv call");
    }
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        total += buffers[i].size;
    }
    if (count == 0 || total == 0) {
        throw std::invalid_argument("Empty recv call");
    }
    receive_.buffers.assign(buffers, buffers + count);
    receive_.completeFill = completeFill;
    receive_.handler = handler;
    reactor_->post(handle_, [this] { receiveStep(); });
}

void SctpUdpSocket::receiveFrom(const MutableBuffer*, size_t, const ReceiveFromHandler&) {
    throw std::logic_error("receiveFrom not supported for SCTP sockets");
}

void SctpUdpSocket::setSockOpt(int level, int name, const void* value, size_t length) {
    requireOpen("setSockOpt");
    setSctpOption(socket_, level, name, value, length);
}

size_t SctpUdpSocket::getSockOpt(int level, int name, void* value, size_t length) {
    requireOpen("getSockOpt");
    return getSctpOption(socket_, level, name, value, length);
}

SocketAddress SctpUdpSocket::remoteAddress() {
    return connectState_ == ConnectState::Connected ? remoteAddress_ : SocketAddress();
}

SocketAddress SctpUdpSocket::transportAddress() {
    return link_ ? link_->peerAddress() : SocketAddress();
}

// Drops the open connect, send and receive without calling their handlers. The library socket
// stays open, so new calls can follow.
void SctpUdpSocket::cancel() {
    // A fresh token drops every step already queued, so none completes a later call.
    handle_ = AsyncHandle();
    connectHandler_ = ConnectHandler();
    connectState_ = ConnectState::Idle;
    remoteAddress_ = SocketAddress();
    send_.reset();
    receive_.reset();
    streamId_ = 0;
}

// Keeps the object alive for as long as this socket lives.
void SctpUdpSocket::attach(std::shared_ptr<void> object) {
    attached_.push_back(std::move(object));
}

// Reports the stream of the next message without taking the message. A second call before the
// answer replaces the first handler.
void SctpUdpSocket::peekSid(const PeekHandler& handler) {
    requireOpen("peekSid");
    peekHandler_ = handler;
    reactor_->post(handle_, [this] { peekStep(); });
}

void SctpUdpSocket::peekStep() {
    // Taken out of the member first, so that the handler may call peekSid again.
    PeekHandler handler = peekHandler_;
    peekHandler_ = PeekHandler();
    if (!handler) {
        return;
    }
    if (socket_ == nullptr) {
        handler(kNoStream, static_cast<int>(sockopt::kErrorLinkLost), true);
        return;
    }
    uint8_t buffer[kPeekLength];
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    sctp_rcvinfo info{};
    socklen_t infoLength = sizeof info;
    unsigned int infoType = SCTP_RECVV_NOINFO;
    // MSG_PEEK leaves the message queued, so a following receive still gets it from its first
    // byte.
    int flags = MSG_PEEK;
    const ssize_t result =
        usrsctp_recvv(socket_, buffer, sizeof buffer, reinterpret_cast<sockaddr*>(&from),
                      &fromLength, &info, &infoLength, &infoType, &flags);
    const int error = result < 0 ? errno : 0;
    if (result < 0 && wouldBlock(error)) {
        // Nothing has arrived yet: wait for the next upcall, as a receive does.
        peekHandler_ = handler;
        return;
    }
    // Zero means the end of the data with error 0, while a negative result carries the error and
    // is not marked as the end.
    if (result <= 0) {
        handler(kNoStream, error, result == 0);
        return;
    }
    // If the library sends no receive information, the id last seen by a peek or a receive is used
    // again.
    if (infoType == SCTP_RECVV_RCVINFO && infoLength >= sizeof info) {
        lastStreamId_ = info.rcv_sid;
    }
    handler(lastStreamId_, error, false);
}

// Closes the library socket and posts one event, in which open sends, receives and peeks find
// socket_ null and end with the link lost error, and a connect ends with false. A second call does
// nothing.
void SctpUdpSocket::onLinkDown() {
    if (socket_ == nullptr) {
        return;
    }
    closeLibrarySocket();
    postEvent();
}

// The library can raise this from inside one of its own calls, so it only posts; handlers then run
// after that call has returned.
void SctpUdpSocket::upcall(struct socket*, void* self, int) {
    static_cast<SctpUdpSocket*>(self)->postEvent();
}

void SctpUdpSocket::postEvent() {
    reactor_->post(handle_, [this] { onEvent(); });
}

// Each step may call a handler that releases this socket (a connect client giving up
// on its connection) or cancels it; the token says whether the next step may run.
void SctpUdpSocket::onEvent() {
    const AsyncStub alive = handle_.getStub();
    if (connectState_ == ConnectState::Connecting) {
        checkConnect();
        if (!alive.canCall()) {
            return;
        }
    }
    // The upcall does not say which request can go on, so each step is tried and returns at once
    // if it has nothing open.
    sendStep();
    if (!alive.canCall()) {
        return;
    }
    receiveStep();
    if (!alive.canCall()) {
        return;
    }
    peekStep();
}

// Decides between failed, connected and still waiting. A pending socket error is checked first and
// wins over writability; with neither, the connect stays open until the next upcall.
void SctpUdpSocket::checkConnect() {
    if (socket_ == nullptr) {
        completeConnect(false);
        return;
    }
    int error = 0;
    socklen_t length = sizeof error;
    const bool read = usrsctp_getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                      length == sizeof error;
    if (read && error != 0) {
        completeConnect(false);
    } else if ((usrsctp_get_events(socket_) & SCTP_EVENT_WRITE) != 0) {
        completeConnect(true);
    }
}

// The state is set before the handler runs, so remoteAddress works inside it after success and a
// new connect is allowed after failure. Nothing is touched afterwards, since the handler may
// release this socket.
void SctpUdpSocket::completeConnect(bool connected) {
    ConnectHandler handler = connectHandler_;
    connectHandler_ = ConnectHandler();
    connectState_ = connected ? ConnectState::Connected : ConnectState::Idle;
    if (handler) {
        handler(connected);
    }
}

void SctpUdpSocket::sendStep() {
    if (send_.buffers.empty()) {
        return;
    }
    if (socket_ == nullptr) {
        send_.error = static_cast<int>(sockopt::kErrorLinkLost);
        completeSend();
        return;
    }
    // Resumes where the last step stopped. With buffers of 10 and 100 bytes and 40 already sent,
    // the first is skipped and sending goes on at byte 30 of the second.
    size_t skip = send_.sent;
    for (size_t i = 0; i < send_.buffers.size(); ++i) {
        const ConstBuffer& buffer = send_.buffers[i];
        if (skip >= buffer.size) {
            skip -= buffer.size;
            continue;
        }
        while (skip < buffer.size) {
            // A buffer of 150 KiB goes out in pieces of 64, 64 and 22 KiB.
            const size_t length = std::min(buffer.size - skip, kMaxMessageLength);
            sctp_sndinfo info{};
            info.snd_sid = streamId_;
            info.snd_flags = i + 1 == send_.buffers.size() ? SCTP_EOR : 0;
            info.snd_ppid = htonl(kPayloadProtocolId);
            const auto* at = static_cast<const uint8_t*>(buffer.data) + skip;
            const ssize_t result = usrsctp_sendv(socket_, at, length, nullptr, 0, &info,
                                                 sizeof info, SCTP_SENDV_SNDINFO, 0);
            // Saved at once, because the logging below may change errno.
            const int error = errno;
            if (socketLogger().isEnabled(log::Spam)) {
                logf(socketLogger(), log::Spam,
                     "usrsctp_sendv(%u) returned %d (%d) - done/total = %u/%u\n%s", length, result,
                     error, send_.sent, totalOf(send_.buffers), sctpTraceDump(at, length));
            }
            if (result < 0) {
                // Progress is kept in send_.sent, and the next upcall runs this step again.
                if (wouldBlock(error)) {
                    return;
                }
                send_.error = error;
                completeSend();
                return;
            }
            send_.sent += static_cast<size_t>(result);
            skip += static_cast<size_t>(result);
            // The library took only part of the piece, so the rest waits for the next upcall.
            if (static_cast<size_t>(result) < length) {
                return;
            }
        }
        // The offset applied only to the buffer where sending resumed; those after it start at
        // zero.
        skip = 0;
    }
    completeSend();
}

// Also reports the bytes that went before an error. The request is copied out and cleared first,
// so that the handler may send again or release this socket.
void SctpUdpSocket::completeSend() {
    const SendHandler handler = send_.handler;
    const size_t sent = send_.sent;
    const int error = send_.error;
    send_.reset();
    if (handler) {
        handler(sent, error);
    }
}

void SctpUdpSocket::receiveStep() {
    if (receive_.buffers.empty()) {
        return;
    }
    if (socket_ == nullptr) {
        // Link loss sets both the error and the end flag, so a reader that looks at either one
        // stops.
        receive_.error = static_cast<int>(sockopt::kErrorLinkLost);
        receive_.endOfStream = true;
        completeReceive();
        return;
    }
    // Finds the place to go on from the byte count, as sendStep does.
    size_t skip = receive_.received;
    for (const MutableBuffer& buffer : receive_.buffers) {
        if (skip >= buffer.size) {
            skip -= buffer.size;
            continue;
        }
        while (skip < buffer.size) {
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            sctp_rcvinfo info{};
            socklen_t infoLength = sizeof info;
            unsigned int infoType = SCTP_RECVV_NOINFO;
            int flags = 0;
            auto* at = static_cast<uint8_t*>(buffer.data) + skip;
            const ssize_t result =
                usrsctp_recvv(socket_, at, buffer.size - skip, reinterpret_cast<sockaddr*>(&from),
                              &fromLength, &info, &infoLength, &infoType, &flags);
            const int error = errno;
            if (socketLogger().isEnabled(log::Spam)) {
                logf(socketLogger(), log::Spam,
                     "recvv(%u) returned %d (%d) - done/total = %u/%u\n%s", buffer.size - skip,
                     result, error, receive_.received, totalOf(receive_.buffers),
                     sctpTraceDump(at, result > 0 ? static_cast<size_t>(result) : 0));
            }
            // The peer has finished. Bytes collected by earlier reads are delivered together with
            // the end flag and error 0.
            if (result == 0) {
                receive_.endOfStream = true;
                completeReceive();
                return;
            }
            if (result < 0) {
                // A real error completes the receive. If nothing is waiting, a receive without
                // fill ends with the bytes it has; with fill, or with no bytes yet, it stays open
                // for the next upcall.
                if (!wouldBlock(error)) {
                    receive_.error = error;
                    completeReceive();
                } else if (!receive_.completeFill && receive_.received > 0) {
                    completeReceive();
                }
                return;
            }
            if (infoType == SCTP_RECVV_RCVINFO && infoLength >= sizeof info) {
                lastStreamId_ = info.rcv_sid;
            }
            receive_.received += static_cast<size_t>(result);
            skip += static_cast<size_t>(result);
            // Without fill two messages are never joined: a 10 byte message completes a 64 KiB
            // receive with 10 bytes. With fill, reading goes on into the next message.
            if (!receive_.completeFill && (flags & MSG_EOR) != 0) {
                completeReceive();
                return;
            }
        }
        skip = 0;
    }
    // All buffers are full. What is left of a longer message stays in the library for the next
    // receive.
    completeReceive();
}

void SctpUdpSocket::completeReceive() {
    const ReceiveHandler handler = receive_.handler;
    const size_t received = receive_.received;
    const int error = receive_.error;
    const bool endOfStream = receive_.endOfStream;
    // Cleared before the handler runs, as an open request would make a new receive from inside it
    // throw.
    receive_.reset();
    if (handler) {
        handler(received, error, endOfStream);
    }
}

void SctpUdpSocket::closeLibrarySocket() {
    if (socket_ == nullptr) {
        return;
    }
    // The upcall is removed first so that closing cannot call back into this object. The null
    // socket_ then marks the link as down for every step and keeps the destructor from closing
    // twice.
    usrsctp_set_upcall(socket_, nullptr, nullptr);
    usrsctp_close(socket_);
    socket_ = nullptr;
}

// For calls that answer directly and have no handler to report to; the text reads, for example,
// "bind: Link down".
void SctpUdpSocket::requireOpen(const char* operation) const {
    if (socket_ == nullptr) {
        throw SocketError(sockopt::kErrorLinkLost, std::string(operation) + ": Link down");
    }
}

}  // namespace quorvel
