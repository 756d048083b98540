/*
 * Turns one library association into a queue of stream sockets and pairs them with waiting
 * accepts. A library event or an accept() call takes the association; the scheduler then reports
 * each stream through onStream(), and handOut() matches the oldest stream with the oldest accept.
 * Results travel through tasks posted to the reactor. A null socket_ marks the link as lost, after
 * which accepts fail and the other calls throw.
 */
#include "p2p/sctp/sctp_udp_listener.h"

#include <cerrno>
#include <stdexcept>
#include <string>

#include <netinet/in.h>
#include <usrsctp.h>

#include "foundation/log/logger.h"
#include "foundation/net/socket_error.h"
#include "foundation/reactor/reactor.h"
#include "p2p/sctp/sctp_link_timing.h"
#include "p2p/sctp/sctp_socket_options.h"
#include "p2p/sctp/sctp_udp_socket.h"
#include "p2p/sctp/sctp_udp_stream_scheduler.h"
#include "platform/net/socket_numbers.h"

namespace quorvel {

namespace {

const Logger& listenerLogger() {
    static const Logger logger("sctpudpsocket");
    return logger;
}

constexpr int kLinkLost = static_cast<int>(sockopt::kErrorLinkLost);
constexpr int kReuseAddress = 4;

bool wouldBlock(int error) {
    return error == EWOULDBLOCK || error == EAGAIN;
}

}  // namespace

SctpUdpListener::SctpUdpListener(std::shared_ptr<Reactor> reactor, uint32_t connData)
    : reactor_(std::move(reactor)), connData_(connData) {
    socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    if (socket_ == nullptr) {
        throw SocketError(static_cast<unsigned>(errno), "Failed to open usrsctp socket");
    }
    // usrsctp_accept is called on the reactor thread, so it must return at once when no
    // association is waiting.
    usrsctp_set_non_blocking(socket_, 1);
    SctpLinkTiming::apply(socket_);
    // Every stream the peer opens gets a stream socket that answers on the same
    // stream id, so the association must offer as many outgoing streams as it
    // takes incoming ones (the library's default is 10 out).
    sctp_initmsg streams{};
    streams.sinit_num_ostreams = SctpUdpStreamScheduler::kMaxStreams;
    streams.sinit_max_instreams = SctpUdpStreamScheduler::kMaxStreams;
    usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_INITMSG, &streams, sizeof streams);
    usrsctp_set_upcall(socket_, &SctpUdpListener::upcall, this);
}

SctpUdpListener::~SctpUdpListener() {
    closeLibrarySocket();
}

void SctpUdpListener::bind(const SocketAddress& address) {
    if (address.addressType() != inet::PointToPoint) {
        throw std::invalid_argument("Unsupported address type");
    }
    requireOpen("bind");
    sockaddr_conn local{};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(static_cast<uint16_t>(address.port()));
    // The library treats an AF_CONN address as an opaque value, so the number is carried in the
    // pointer field and points at nothing. Just the port is taken from the caller's address.
    local.sconn_addr = reinterpret_cast<void*>(static_cast<uintptr_t>(connData_));
    if (usrsctp_bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        throw SocketBindError(static_cast<unsigned>(errno), address);
    }
}

void SctpUdpListener::listen(int backlog) {
    requireOpen("listen");
    if (usrsctp_listen(socket_, backlog) != 0) {
        throw SocketError(static_cast<unsigned>(errno),
                          "Failed to listen for incoming connections");
    }
}

// The handler is queued before the cases are told apart, because each of them completes whatever
// stands at the front of accepts_.
void SctpUdpListener::accept(const AcceptHandler& handler) {
    accepts_.push_back(handler);
    if (socket_ == nullptr) {
        postFailure(kLinkLost);
    } else if (state_ == State::Associated) {
        postHandOut();
    } else {
        acceptAssociation();
    }
}

void SctpUdpListener::setSockOpt(int level, int name, const void* value, size_t length) {
    requireOpen("setSockOpt");
    if (level == sockopt::kLevelSocket && name == kReuseAddress) {
        return;  // every listener has its own AF_CONN address; nothing to reuse
    }
    setSctpOption(socket_, level, name, value, length);
}

size_t SctpUdpListener::getSockOpt(int level, int name, void* value, size_t length) {
    requireOpen("getSockOpt");
    return getSctpOption(socket_, level, name, value, length);
}

void SctpUdpListener::onLinkDown() {
    if (socket_ == nullptr) {
        return;
    }
    // Closing first makes socket_ null, so a repeated call returns above and failOne() knows to
    // fail the accepts that remain.
    closeLibrarySocket();
    if (scheduler_) {
        scheduler_->onLinkDown();
    }
    postFailure(kLinkLost);
}

// Runs inside the library's own processing, so it just posts; the library is called again later,
// from onEvent().
void SctpUdpListener::upcall(struct socket*, void* self, int) {
    auto* listener = static_cast<SctpUdpListener*>(self);
    listener->reactor_->post(listener->handle_, [listener] { listener->onEvent(); });
}

void SctpUdpListener::onEvent() {
    // While no association has been taken, nothing is lost by returning: the next accept() asks
    // the library itself.
    if (accepts_.empty()) {
        return;
    }
    if (socket_ == nullptr) {
        postFailure(kLinkLost);
        return;
    }
    acceptAssociation();
}

// Success does not complete the waiting accept, which stays queued until a stream arrives.
// Would-block leaves it waiting for the next event, and any other error fails one accept.
void SctpUdpListener::acceptAssociation() {
    sockaddr_conn peer{};
    socklen_t peerLength = sizeof peer;
    struct socket* accepted =
        usrsctp_accept(socket_, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (accepted != nullptr) {
        onAssociation(accepted);
        return;
    }
    const int error = errno;
    if (!wouldBlock(error)) {
        postFailure(error);
    }
}

void SctpUdpListener::onAssociation(struct socket* accepted) {
    auto association = std::make_shared<SctpUdpSocket>(reactor_, accepted, connData_);
    try {
        // scheduler_ changes only if the constructor succeeds, so a refused association leaves the
        // earlier one and its queued streams in place.
        scheduler_ = std::make_shared<SctpUdpStreamScheduler>(
            reactor_, std::move(association), makeDelegate<&SctpUdpListener::onStream>(this));
    } catch (const SocketError& error) {
        logf(listenerLogger(), log::Warning, "Refused association: %s", error.what());
        postFailure(static_cast<int>(error.code()));
        return;
    }
    // The streams of the association it replaces end with it.
    streams_.clear();
    state_ = State::Associated;
}

void SctpUdpListener::onStream(const std::shared_ptr<AsyncSocket>& socket) {
    streams_.push_back(socket);
    postHandOut();
}

void SctpUdpListener::postHandOut() {
    reactor_->post(handle_, [this] { handOut(); });
}

// Hands out one pair per task. With two accepts and three streams waiting, the first run posts a
// second, which empties accepts_; the third stream stays for a later accept().
void SctpUdpListener::handOut() {
    if (accepts_.empty() || streams_.empty()) {
        return;
    }
    AcceptHandler handler = accepts_.front();
    accepts_.pop_front();
    std::shared_ptr<AsyncSocket> socket = std::move(streams_.front());
    streams_.pop_front();
    if (!accepts_.empty() && !streams_.empty()) {
        postHandOut();
    }
    // Called last and with local copies: the queues are already up to date, so the handler may
    // call accept() again, and no member is touched afterwards.
    handler(socket->remoteAddress(), socket, 0);
}

void SctpUdpListener::postFailure(int error) {
    reactor_->post(handle_, [this, error] { failOne(error); });
}

void SctpUdpListener::failOne(int error) {
    if (accepts_.empty()) {
        return;
    }
    AcceptHandler handler = accepts_.front();
    accepts_.pop_front();
    // Without a listening socket every accept left fails the same way.
    if (socket_ == nullptr && !accepts_.empty()) {
        postFailure(error);
    }
    handler(SocketAddress(), std::shared_ptr<AsyncSocket>(), error);
}

void SctpUdpListener::closeLibrarySocket() {
    if (socket_ == nullptr) {
        return;
    }
    // Detached before the close, so that closing cannot call back into this listener.
    usrsctp_set_upcall(socket_, nullptr, nullptr);
    usrsctp_close(socket_);
    socket_ = nullptr;
}

void SctpUdpListener::requireOpen(const char* operation) const {
    if (socket_ == nullptr) {
        throw SocketError(sockopt::kErrorLinkLost, std::string(operation) + ": Link down");
    }
}

}  // namespace quorvel
