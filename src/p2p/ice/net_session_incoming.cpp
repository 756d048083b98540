// The checks a peer sends NetSession: answered, and learnt from.
#include <algorithm>

#include "foundation/base/time_provider.h"
#include "foundation/log/logger.h"
#include "p2p/ice/net_session.h"

namespace quorvel::ice {

namespace {

// Answers the Binding requests that arrive on the session's sockets and uses them to steer the
// session's own checks. onStunRequest authenticates a request and replies, then hands it to
// onIncomingCheck while checks are running, or stores it in earlyChecks_ if they have not started.
// onIncomingCheck finds or creates the matching pair, queues a check in the other direction for
// performNextCheck to send, and records the peer's nomination.
const Logger logger("icesession");

}  // namespace

void NetSession::onStunRequest(const std::shared_ptr<stun::Message>& request,
                               const std::shared_ptr<AsyncSocket>& socket,
                               const SocketAddress& from) {
    if (request->messageClass() != stun::MessageClass::Request) {
        return;
    }
    // An empty incoming username means there are no credentials to test against yet, so the
    // request takes the unauthenticated path.
    if (!incomingUsername_.empty() &&
        request->checkUsernameAndIntegrity(incomingUsername_, localPassword_)) {
        if (request->method() != stun::kMethodBinding) {
            sendErrorResponse(*request, socket, from, 400, "Bad Request");
            return;
        }
        auto response = std::make_shared<stun::Message>(
            stun::MessageClass::SuccessResponse, request->method(), request->transactionId());
        // The peer learns from this how its address looks from our side, the same way
        // onCheckResponse reads it from the peer's answers. Integrity and fingerprint follow in
        // that order because each covers what stands before it.
        response->addXorMappedAddress(from);
        response->addMessageIntegrity(localPassword_);
        response->addFingerprint();
        stunAgent_->sendMessage(response, socket, from);
        // The attribute is big-endian: bytes 6E 00 1E FF become 0x6E001EFF. A missing attribute or
        // one of the wrong size leaves the priority at 0 and the check still counts.
        uint32_t priority = 0;
        if (const auto value = request->findAttribute(stun::attr::kPriority);
            value && value->size() == kPriorityWidth) {
            priority = (uint32_t{(*value)[0]} << 24) | (uint32_t{(*value)[1]} << 16) |
                       (uint32_t{(*value)[2]} << 8) | (*value)[3];
        }
        const bool useCandidate = request->hasAttribute(stun::attr::kUseCandidate);
        if (isFromNominatedPair(socket, from)) {
            noteAlive();  // the peer's own consent check
        }
        // The reply has gone out already, whatever the state. Only Checking has a check list to
        // work on; in Gathered the check is saved for startChecks to replay, and in other states
        // it has no further effect.
        if (state_ == SessionState::Checking) {
            onIncomingCheck(from, socket->localAddress(), priority, useCandidate);
        } else if (state_ == SessionState::Gathered) {
            earlyChecks_.push_back({from, socket->localAddress(), priority});
        }
    } else if (!unauthenticatedAnswers_.take(timeProvider_->steadyNow())) {
        logf(logger, log::Debug, "Unauthenticated request from %s not answered", from);
    } else if (request->hasAttribute(stun::attr::kUsername) &&
               request->hasAttribute(stun::attr::kMessageIntegrity)) {
        sendErrorResponse(*request, socket, from, 401, "Unauthorized");
    } else {
        sendErrorResponse(*request, socket, from, 400, "Bad Request");
    }
}

void NetSession::sendErrorResponse(const stun::Message& request,
                                   const std::shared_ptr<AsyncSocket>& socket,
                                   const SocketAddress& to, unsigned code, const char* reason) {
    logf(logger, log::Info, "Send error response");
    auto response = std::make_shared<stun::Message>(stun::MessageClass::ErrorResponse,
                                                    request.method(), request.transactionId());
    response->addErrorCode(code, reason);
    response->addMessageIntegrity(localPassword_);
    response->addFingerprint();
    stunAgent_->sendMessage(response, socket, to);
}

// Requires checkList_, so it may run only once startChecks has created it. The local address is
// that of the receiving socket, which is why it is matched against the local candidates by
// address.
void NetSession::onIncomingCheck(const SocketAddress& from, const SocketAddress& localAddress,
                                 uint32_t priority, bool useCandidate) {
    const auto local = std::find_if(localCandidates_.begin(), localCandidates_.end(),
                                    [&](const auto& c) { return c->address == localAddress; });
    if (local == localCandidates_.end()) {
        logf(logger, log::Notice, "Incoming check does not match any local candidates");
        return;
    }
    std::shared_ptr<Candidate> remote;
    const auto known = std::find_if(remoteCandidates_.begin(), remoteCandidates_.end(),
                                    [&](const auto& c) { return c->address == from; });
    if (known != remoteCandidates_.end()) {
        remote = *known;
        logf(logger, log::Info, "Incoming check from %s matches existing candidate %s", from,
             toString(*remote));
    } else {
        // The peer is reachable at an address it never listed, typically a NAT mapping. The
        // candidate takes the priority sent in the check, and its random foundation keeps it from
        // being grouped with known candidates when pairs are unfrozen. Once it is in the list,
        // later checks from there match it.
        remote = std::make_shared<Candidate>(CandidateType::PeerReflexive, from);
        remote->priority = priority;
        remote->foundation = randomText(kPeerFoundationLength);
        logf(logger, log::Info, "Incoming check from %s did not match, created candidate %s", from,
             toString(*remote));
        remoteCandidates_.push_back(remote);
    }
    PairPtr pair = checkList_->findPair(*local, remote);
    if (pair) {
        bool requeue = true;
        if (pair->state == PairState::InProgress) {
            // A pair is restarted only once while in progress. Otherwise each repeated check from
            // the peer would cancel ours before its answer could arrive.
            if (pair->triggered) {
                logf(logger, log::Info, "Already restarted pair %s, not cancelling", toString(*pair));
                requeue = false;
            } else {
                logf(logger, log::Info, "Check for %s already in progress, cancelling",
                     toString(*pair));
                // cancelCheck leaves the pair Frozen; Failed replaces that so the next step turns
                // it to Waiting. A first incoming check thus takes the pair from InProgress
                // through Frozen and Failed to Waiting, and then into the triggered queue.
                cancelCheck(*pair);
                pair->state = PairState::Failed;
            }
        }
        if (requeue && pair->state == PairState::Failed) {
            logf(logger, log::Info, "%s now waiting", toString(*pair));
            pair->state = PairState::Waiting;
        }
        // A pair that has succeeded is not checked again, and one left in progress keeps its
        // running request.
        if (requeue && (pair->state == PairState::Frozen || pair->state == PairState::Waiting)) {
            logf(logger, log::Info, "Adding triggered check for %s", toString(*pair));
            triggeredQueue_.push_back(pair);
            pair->triggered = true;
        } else if (pair->state == PairState::Succeeded) {
            logf(logger, log::Debug, "Pair %s already succeeded", toString(*pair));
        }
    } else {
        pair = std::make_shared<CandidatePair>(*local, remote, controlling_);
        pair->state = PairState::Waiting;
        logf(logger, log::Info, "Adding new pair %s (%s), adding triggered check", toString(*pair),
             controlling_ ? "controlling" : "not controlling");
        // The pair goes into the list as well as the queue, so that allChecksDone and the
        // cancelling loops take it into account.
        checkList_->insertByPriority(pair);
        triggeredQueue_.push_back(pair);
    }
    // Only the controlled side accepts a nomination. If our own check on the pair has succeeded,
    // the session connects now; otherwise the flag stays on the pair and onCheckComplete finishes
    // when the check succeeds.
    if (useCandidate && !controlling_) {
        logf(logger, log::Info, "Nominated: %s", toString(*pair));
        pair->nominated = true;
        if (pair->state == PairState::Succeeded) {
            finishWithPair(pair);
        }
    }
}

}  // namespace quorvel::ice
