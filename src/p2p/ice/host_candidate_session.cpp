/*
 * Runs the receive loop of one host candidate's socket and passes each datagram to the owning
 * session. One receive is started at a time, and its completion starts the next, so the single
 * buffer can be reused. The loop ends on an unrecoverable error or once detach() has cleared the
 * session pointer.
 */
#include "p2p/ice/host_candidate_session.h"

#include "foundation/log/logger.h"
#include "foundation/net/socket_functions.h"
#include "p2p/ice/net_session.h"

namespace quorvel::ice {

namespace {

const Logger logger("icesession");

}  // namespace

HostCandidateSession::HostCandidateSession(NetSession* owner,
                                           std::shared_ptr<Candidate> hostCandidate,
                                           std::shared_ptr<AsyncSocket> hostSocket,
                                           std::shared_ptr<stun::StunAgent> agent,
                                           SocketAddress server,
                                           stun::StunAgent::RequestHandler handler)
    : session(owner),
      candidate(std::move(hostCandidate)),
      socket(std::move(hostSocket)),
      stunAgent(std::move(agent)),
      stunServer(std::move(server)),
      requestHandler(handler),
      buffer_(std::make_shared<std::vector<uint8_t>>(kReceiveBufferSize, 0)) {
    socket->attach(buffer_);
}

// Does not cancel a pending receive; its completion finds the null session and returns without
// starting another.
void HostCandidateSession::detach() {
    session = nullptr;
    requestHandler = {};
}

void HostCandidateSession::startReceive() {
    const MutableBuffer region{buffer_->data(), buffer_->size()};
    socket->receiveFrom(&region, 1, makeDelegate<&HostCandidateSession::onReceive>(this));
}

void HostCandidateSession::onReceive(const SocketAddress& from, size_t bytes, int error) {
    if (session == nullptr) {
        return;
    }
    if (error != 0) {
        // An unrecoverable error returns without a new receive, which ends the loop; a recoverable
        // one is logged and falls through to startReceive().
        if (!classifySocketError(error)) {
            logf(logger, log::Error, "Unrecoverable receive error: %u, %d", bytes, error);
            return;
        }
        logf(logger, log::Info, "Recoverable receive error: %u, %d", bytes, error);
    } else if (bytes == 0) {
        // Nothing to deliver, but the loop goes on.
        logf(logger, log::Error, "receiveFrom returned 0 bytes but no error!");
    } else {
        // The session may end inside (a state handler that lets it go); this record
        // and its socket then live on until the completion returns.
        const std::shared_ptr<HostCandidateSession> self = shared_from_this();
        // The bytes are valid only during this call, since the next receive writes into the same
        // buffer. The record must already be owned by a shared_ptr for shared_from_this() to work.
        session->onDatagram(*this, from, buffer_->data(), bytes);
        // Read again because onDatagram() may have led to detach().
        if (session == nullptr) {
            return;
        }
    }
    startReceive();
}

}  // namespace quorvel::ice
