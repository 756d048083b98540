// The connectivity checks and nomination of NetSession.
#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "foundation/base/time_provider.h"
#include "foundation/log/logger.h"
#include "p2p/ice/net_session.h"

namespace quorvel::ice {

namespace {

const Logger logger("icesession");

constexpr size_t kPriorityWidth = 4;
constexpr size_t kTieBreakerWidth = 8;

template <typename T>
std::string textOf(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

}  // namespace

void NetSession::startChecks() {
    if (state_ != SessionState::Gathered) {
        throw std::logic_error("ICE session in unexpected state");
    }
    // Without the peer's password no answer could be authenticated.
    if (remotePassword_.empty() || remoteUfrag_.empty()) {
        throw std::logic_error("ICE remote credentials not set");
    }
    logf(logger, log::Info, "Starting connectivity checks");
    checkList_ = std::make_unique<CheckList>(localCandidates_, remoteCandidates_, controlling_);
    if (checkList_->empty()) {
        logf(logger, log::Info, "No candidates pairs");
        setState(SessionState::Failed);
        reactor_->post(liveness_, [this] { allChecksComplete(); });
        return;
    }
    setState(SessionState::Checking);
    checkRto_ = std::max(
        Duration(kPacingStep.totalMicroseconds() * static_cast<int64_t>(checkList_->size())),
        kRtoBound);
    std::vector<EarlyCheck> early;
    early.swap(earlyChecks_);
    for (const EarlyCheck& check : early) {
        onIncomingCheck(check.from, check.local, check.priority, false);
    }
    if (connectivityTimeout_ != Duration()) {
        logf(logger, log::Info, "Connectivity timer %lld ms",
             static_cast<long long>(connectivityTimeout_.totalMilliseconds()));
        connectivityTimer_.start(
            connectivityTimeout_, [this] { onConnectivityTimeout(); }, false);
    }
    performNextCheck();
}

void NetSession::tick() {
    if (state_ == SessionState::Checking) {
        performNextCheck();
    }
}

void NetSession::performNextCheck() {
    if (!triggeredQueue_.empty()) {
        PairPtr pair = triggeredQueue_.front();
        triggeredQueue_.pop_front();
        logf(logger, log::Info, "Performing triggered check");
        // A peer's check can cancel the nominating check in flight; the check that
        // replaces it must nominate too, or its answer ends our checks while the
        // peer never hears of the nomination.
        performCheck(pair, pair == nominatedPair_);
    } else if (PairPtr waiting = checkList_->firstWaiting()) {
        logf(logger, log::Info, "Performing check on waiting pair");
        performCheck(waiting, false);
    } else if (PairPtr frozen = checkList_->firstFrozen()) {
        logf(logger, log::Info, "Performing check on frozen pair");
        performCheck(frozen, false);
    }
}

std::shared_ptr<HostCandidateSession> NetSession::findHostSession(const Candidate& local) const {
    const std::shared_ptr<Candidate> base = local.base.lock();
    for (const auto& host : hostSessions_) {
        if (host->candidate.get() == &local || (base && host->candidate == base)) {
            return host;
        }
    }
    return nullptr;
}

std::shared_ptr<stun::Message> NetSession::buildCheck(const Candidate& local, bool nominate) {
    auto request = std::make_shared<stun::Message>(
        stun::MessageClass::Request, stun::kMethodBinding, stunAgent_->newTransactionId());
    request->addIntegerAttribute(
        stun::attr::kPriority, kPriorityWidth,
        candidatePriority(CandidateType::PeerReflexive, local.localPreference));
    request->addIntegerAttribute(
        controlling_ ? stun::attr::kIceControlling : stun::attr::kIceControlled, kTieBreakerWidth,
        tieBreaker_);
    if (nominate) {
        request->addEmptyAttribute(stun::attr::kUseCandidate);
    }
    request->addUsernameAndIntegrity(outgoingUsername_, remotePassword_);
    request->addFingerprint();
    return request;
}

std::shared_ptr<HostCandidateSession> NetSession::performCheck(const PairPtr& pair, bool nominate) {
    std::shared_ptr<HostCandidateSession> host = findHostSession(*pair->local);
    if (!host) {
        pair->state = PairState::Failed;
        return nullptr;
    }
    logf(logger, log::Info, "Performing check: %s", textOf(*pair));
    pair->transaction = stunAgent_->sendRequest(
        liveness_, buildCheck(*pair->local, nominate), host->socket, pair->remote->address,
        checkRto_, remotePassword_,
        [this, pair](unsigned code, std::shared_ptr<stun::Message> response, const SocketAddress&,
                     const SocketAddress&) { onCheckResponse(pair, code, response); });
    pair->state = PairState::InProgress;
    return host;
}

void NetSession::onCheckResponse(const PairPtr& pair, unsigned code,
                                 const std::shared_ptr<stun::Message>& response) {
    logf(logger, log::Info, "On check response: %s", textOf(*pair));
    // Only a success answers a check: an error response (a role conflict, a refused
    // credential) is a failure, for the nominating check as for the others.
    const bool succeeded = code == stun::StunAgent::kResponse &&
                           response->messageClass() == stun::MessageClass::SuccessResponse;
    if (pair == nominatedPair_) {
        logf(logger, log::Info, "Nominated (onCheckResponse): %s", textOf(*pair));
        reactor_->post(liveness_, [this, succeeded] { onNominatedCheckResponse(succeeded); });
        return;
    }
    if (code != stun::StunAgent::kResponse) {
        logf(logger, log::Info, "Check failed: %s", textOf(*pair));
        pair->state = PairState::Failed;
    } else if (!succeeded) {
        logf(logger, log::Info, "Check failed with error response: %s", textOf(*pair));
        pair->state = PairState::Failed;
    }
    if (pair->state == PairState::Failed) {
        onCheckComplete(pair);
        return;
    }
    pair->state = PairState::Succeeded;
    const SocketAddress mapped = response->mappedAddress();
    logf(logger, log::Info, "Check succeeded: %s, mapped address is %s", textOf(*pair), mapped);
    std::shared_ptr<Candidate> validLocal = checkList_->findLocalCandidate(mapped);
    if (!validLocal) {
        logf(logger, log::Info, "Creating peer reflexive candidate for %s", mapped);
        std::shared_ptr<Candidate> base = pair->local->base.lock();
        validLocal = std::make_shared<Candidate>(CandidateType::PeerReflexive, mapped,
                                                 base ? base : pair->local);
        validLocal->priority =
            candidatePriority(CandidateType::PeerReflexive, validLocal->localPreference);
    }
    PairPtr valid = checkList_->findPair(validLocal, pair->remote);
    if (!valid) {
        valid = std::make_shared<CandidatePair>(validLocal, pair->remote, controlling_);
        valid->state = PairState::Succeeded;
    }
    logf(logger, log::Info, "Adding valid pair %s", textOf(*valid));
    validPairs_.push_back(valid);
    if (controlling_ && validPairs_.size() == 1) {
        validPairTimer_.start(
            kValidPairWait, [this] { onValidPairTimeout(); }, false);
    }
    onCheckComplete(pair);
}

void NetSession::onCheckComplete(const PairPtr& pair) {
    logf(logger, log::Info, "On check complete: %s", textOf(*pair));
    if (pair->nominated && pair->state == PairState::Succeeded) {
        logf(logger, log::Info, "On check complete - finish with pair: %s", textOf(*pair));
        reactor_->post(liveness_, [this, pair] { finishWithPair(pair); });
        return;
    }
    if (pair->state == PairState::Succeeded) {
        for (const auto& other : checkList_->pairs()) {
            if (other->state == PairState::Frozen && other->foundation == pair->foundation) {
                logf(logger, log::Info, "Unfreezing pair %s", textOf(*other));
                other->state = PairState::Waiting;
            }
        }
    }
    if (checkList_->allChecksDone()) {
        validPairTimer_.cancel();
        reactor_->post(liveness_, [this] { allChecksComplete(); });
    }
}

void NetSession::allChecksComplete() {
    logf(logger, log::Info, "All checks complete");
    if (nominatedPair_) {
        return;  // the final check is out; only its answer ends the checks
    }
    cancelPendingChecks();
    if (validPairs_.empty()) {
        logf(logger, log::Info, "All checks complete, no valid pairs found");
        setState(SessionState::Failed);
        notifyState();
        return;
    }
    if (!controlling_ || state_ != SessionState::Checking) {
        return;  // the peer nominates
    }
    nominatedPair_ = validPairs_.front();
    for (const auto& pair : validPairs_) {
        if (pair->priority > nominatedPair_->priority) {
            nominatedPair_ = pair;
        }
    }
    logf(logger, log::Info, "Sending final check for nominated pair %s", textOf(*nominatedPair_));
    const std::shared_ptr<HostCandidateSession> host = performCheck(nominatedPair_, true);
    if (host) {
        nominatedSocket_ = host->socket;
        nominatedRemoteAddress_ = nominatedPair_->remote->address;
    }
}

void NetSession::onNominatedCheckResponse(bool answered) {
    logf(logger, log::Info, "Nominated check response");
    if (state_ != SessionState::Checking) {
        return;
    }
    if (!answered) {
        logf(logger, log::Info, "Nominated pair check failed");
        setState(SessionState::Failed);
        nominatedSocket_.reset();
        nominatedRemoteAddress_ = SocketAddress();
    } else {
        logf(logger, log::Info, "Nominated pair check succeeded");
        setState(SessionState::Connected);
        lastReceive_ = timeProvider_->steadyNow();
    }
    triggeredQueue_.clear();
    validPairs_.clear();
    cancelPendingChecks();
    notifyState();
    if (state_ == SessionState::Connected) {
        liveCheckTimer_.start(
            kLiveCheckPeriod, [this] { processLiveChecks(); }, true);
    }
}

void NetSession::finishWithPair(const PairPtr& pair) {
    logf(logger, log::Info, "Finished with pair: %s", textOf(*pair));
    validPairTimer_.cancel();
    const std::shared_ptr<HostCandidateSession> host = findHostSession(*pair->local);
    if (!host || state_ != SessionState::Checking) {
        return;
    }
    setState(SessionState::Connected);
    nominatedPair_ = pair;
    nominatedSocket_ = host->socket;
    nominatedRemoteAddress_ = pair->remote->address;
    lastReceive_ = timeProvider_->steadyNow();
    cancelPendingChecks();
    notifyState();
}

void NetSession::onValidPairTimeout() {
    logf(logger, log::Info, "Valid pair timeout");
    for (const auto& pair : checkList_->pairs()) {
        if (pair->state == PairState::InProgress) {
            cancelCheck(*pair);
        }
    }
    triggeredQueue_.clear();
    allChecksComplete();
}

void NetSession::onConnectivityTimeout() {
    logf(logger, log::Info, "Connectivity check timeout");
    if (!validPairs_.empty()) {
        return;
    }
    logf(logger, log::Info, "Connectivity check timed out with no valid pairs");
    for (const auto& pair : checkList_->pairs()) {
        if (pair->state == PairState::InProgress) {
            cancelCheck(*pair);
        }
    }
    triggeredQueue_.clear();
    allChecksComplete();
}

void NetSession::cancelCheck(CandidatePair& pair) {
    logf(logger, log::Info, "Cancel check: %s", textOf(pair));
    pair.transaction.cancel();
    pair.state = PairState::Frozen;
}

void NetSession::cancelPendingChecks() {
    logf(logger, log::Info, "Cancel pending checks");
    if (checkList_) {
        for (const auto& pair : checkList_->pairs()) {
            pair->transaction.cancel();
        }
    }
    connectivityTimer_.cancel();
}

// Incoming checks ---------------------------------------------------------------------

void NetSession::onStunRequest(const std::shared_ptr<stun::Message>& request,
                               const std::shared_ptr<AsyncSocket>& socket,
                               const SocketAddress& from) {
    if (request->messageClass() != stun::MessageClass::Request) {
        return;
    }
    if (!incomingUsername_.empty() &&
        request->checkUsernameAndIntegrity(incomingUsername_, localPassword_)) {
        if (request->method() != stun::kMethodBinding) {
            sendErrorResponse(*request, socket, from, 400, "Bad Request");
            return;
        }
        auto response = std::make_shared<stun::Message>(
            stun::MessageClass::SuccessResponse, request->method(), request->transactionId());
        response->addXorMappedAddress(from);
        response->addMessageIntegrity(localPassword_);
        response->addFingerprint();
        stunAgent_->sendMessage(response, socket, from);
        uint32_t priority = 0;
        if (const auto value = request->findAttribute(stun::attr::kPriority);
            value && value->size() == kPriorityWidth) {
            priority = (uint32_t{(*value)[0]} << 24) | (uint32_t{(*value)[1]} << 16) |
                       (uint32_t{(*value)[2]} << 8) | (*value)[3];
        }
        const bool useCandidate = request->hasAttribute(stun::attr::kUseCandidate);
        if (state_ == SessionState::Checking) {
            onIncomingCheck(from, socket->localAddress(), priority, useCandidate);
        } else if (state_ == SessionState::Gathered) {
            earlyChecks_.push_back({from, socket->localAddress(), priority});
        }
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
             textOf(*remote));
    } else {
        remote = std::make_shared<Candidate>(CandidateType::PeerReflexive, from);
        remote->priority = priority;
        remote->foundation = randomText(kPeerFoundationLength);
        logf(logger, log::Info, "Incoming check from %s did not match, created candidate %s", from,
             textOf(*remote));
        remoteCandidates_.push_back(remote);
    }
    PairPtr pair = checkList_->findPair(*local, remote);
    if (pair) {
        bool requeue = true;
        if (pair->state == PairState::InProgress) {
            if (pair->triggered) {
                logf(logger, log::Info, "Already restarted pair %s, not cancelling", textOf(*pair));
                requeue = false;
            } else {
                logf(logger, log::Info, "Check for %s already in progress, cancelling",
                     textOf(*pair));
                cancelCheck(*pair);
                pair->state = PairState::Failed;
            }
        }
        if (requeue && pair->state == PairState::Failed) {
            logf(logger, log::Info, "%s now waiting", textOf(*pair));
            pair->state = PairState::Waiting;
        }
        if (requeue && (pair->state == PairState::Frozen || pair->state == PairState::Waiting)) {
            logf(logger, log::Info, "Adding triggered check for %s", textOf(*pair));
            triggeredQueue_.push_back(pair);
            pair->triggered = true;
        } else if (pair->state == PairState::Succeeded) {
            logf(logger, log::Debug, "Pair %s already succeeded", textOf(*pair));
        }
    } else {
        pair = std::make_shared<CandidatePair>(*local, remote, controlling_);
        pair->state = PairState::Waiting;
        logf(logger, log::Info, "Adding new pair %s (%s), adding triggered check", textOf(*pair),
             controlling_ ? "controlling" : "not controlling");
        checkList_->insertByPriority(pair);
        triggeredQueue_.push_back(pair);
    }
    if (useCandidate && !controlling_) {
        logf(logger, log::Info, "Nominated: %s", textOf(*pair));
        pair->nominated = true;
        if (pair->state == PairState::Succeeded) {
            finishWithPair(pair);
        }
    }
}

}  // namespace quorvel::ice
