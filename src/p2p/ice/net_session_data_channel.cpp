// The data channel of NetSession and the live checks that watch it.
#include <algorithm>

#include "foundation/base/time_provider.h"
#include "foundation/log/logger.h"
#include "p2p/ice/net_session.h"

namespace quorvel::ice {

namespace {

const Logger logger("icesession");

}  // namespace

void NetSession::onDatagram(HostCandidateSession& host, const SocketAddress& from, uint8_t* data,
                            size_t bytes) {
    const bool requireFingerprint = !(from == host.stunServer);
    // A STUN message says nothing of the link by itself: anyone can send one. The
    // request handler and the live check's answer note the authenticated ones.
    if (stunAgent_->handleMessage(host.socket, from, data, bytes, requireFingerprint,
                                  host.requestHandler)) {
        return;
    }
    const bool fromPeer = isFromNominatedPair(host.socket, from);
    if (!acceptAnySource_ && !fromPeer) {
        logf(logger, log::Info, "Non-STUN packet (%lu) was consumed", bytes);
        return;
    }
    if (fromPeer) {
        noteAlive();
    }
    if (receiveHandler_) {
        MutableBuffer received{data, bytes};
        if (obfuscator_) {
            obfuscator_->deobfuscate(received);
        }
        receiveHandler_(received.data, received.size);
    }
}

bool NetSession::isFromNominatedPair(const std::shared_ptr<AsyncSocket>& socket,
                                     const SocketAddress& from) const {
    return nominatedSocket_ && socket == nominatedSocket_ && nominatedRemoteAddress_.isValid() &&
           from == nominatedRemoteAddress_;
}

void NetSession::noteAlive() {
    lastReceive_ = timeProvider_->steadyNow();
}

void NetSession::send(const void* data, size_t length) {
    if (!nominatedSocket_ || !nominatedRemoteAddress_.isValid()) {
        return;
    }
    if (!obfuscator_) {
        const ConstBuffer buffer{data, length};
        nominatedSocket_->sendTo(nominatedRemoteAddress_, &buffer, 1);
        return;
    }
    // Both buffers are kept between sends, so a steady stream allocates nothing.
    headerBuffer_.assign(std::max(obfuscator_->headerSize(), kMinObfuscationHeader), 0);
    const auto* bytes = static_cast<const uint8_t*>(data);
    payloadBuffer_.assign(bytes, bytes + length);
    MutableBuffer header{headerBuffer_.data(), headerBuffer_.size()};
    obfuscator_->obfuscate({payloadBuffer_.data(), payloadBuffer_.size()}, header);
    const ConstBuffer buffers[] = {{header.data, header.size},
                                   {payloadBuffer_.data(), payloadBuffer_.size()}};
    nominatedSocket_->sendTo(nominatedRemoteAddress_, buffers, 2);
}

void NetSession::processLiveChecks() {
    logf(logger, log::Info, "Process live checks");
    const Duration idle = timeProvider_->steadyNow() - lastReceive_;
    if (liveCheckHandle_.isPending() || idle < liveCheckIdle_) {
        return;
    }
    logf(logger, log::Info, "No data received for over %s, starting live check",
         timefmt::Format{idle, timefmt::Microseconds});
    // Authenticated like a connectivity check, so that a standard ICE agent answers
    // it (RFC 7675 consent freshness); a bare Binding request would go unanswered.
    liveCheckHandle_ = stunAgent_->sendRequest(
        liveness_, buildCheck(*nominatedPair_->local, false), nominatedSocket_,
        nominatedRemoteAddress_, checkRto_, remotePassword_,
        [this](unsigned code, std::shared_ptr<stun::Message> response, const SocketAddress&,
               const SocketAddress&) { onLiveCheckDone(code, response); });
}

void NetSession::onLiveCheckDone(unsigned code, const std::shared_ptr<stun::Message>& response) {
    logf(logger, log::Info, "On live check done");
    if (code != stun::StunAgent::kResponse) {
        logf(logger, log::Notice, "Live check failed, link down");
        linkDown();
        return;
    }
    // The peer answers to where our check came from. When that is no longer the
    // address it learnt at nomination, our NAT has moved the mapping: the peer's
    // data goes to the old one and never arrives, however well checks do.
    if (response->messageClass() == stun::MessageClass::SuccessResponse) {
        const SocketAddress mapped = response->mappedAddress();
        if (mapped.isValid() && !(mapped == nominatedPair_->local->address)) {
            logf(logger, log::Notice, "Live check shows a new mapped address %s (was %s), link down",
                 mapped, nominatedPair_->local->address);
            linkDown();
            return;
        }
    }
    logf(logger, log::Info, "Live check succeeded");
    noteAlive();
}

void NetSession::linkDown() {
    setState(SessionState::Failed);
    liveCheckTimer_.cancel();
    notifyState();
}

}  // namespace quorvel::ice
