// The connectivity checks and nomination of NetSession.
#include <algorithm>
#include <stdexcept>

#include "foundation/base/time_provider.h"
#include "foundation/log/logger.h"
#include "p2p/ice/net_session.h"

namespace quorvel::ice {

namespace {

// Runs the connectivity checks of a session and settles on the pair that will carry data.
// startChecks builds the check list, tick then sends one check at a time through performNextCheck
// and performCheck, and the answers come back to onCheckResponse, which collects working pairs in
// validPairs_. On the controlling side allChecksComplete picks the best of these and repeats its
// check with the nomination; on the other side finishWithPair connects once the peer has nominated
// a pair that succeeded. Results that end the checks are often posted to the reactor, so those
// handlers test state_ again before acting on it.
const Logger logger("icesession");

constexpr size_t kTieBreakerWidth = 8;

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
    // The list has to exist before early checks are replayed below, because onIncomingCheck looks
    // up and inserts pairs in it.
    checkList_ = std::make_unique<CheckList>(localCandidates_, remoteCandidates_, controlling_);
    if (checkList_->empty()) {
        logf(logger, log::Info, "No candidates pairs");
        setState(SessionState::Failed);
        // The state becomes Failed at once, but the notification runs as a separate reactor task
        // instead of inside the caller's own call to startChecks.
        reactor_->post(liveness_, [this] {
            logf(logger, log::Info, "All checks complete, no valid pairs found");
            notifyState();
        });
        return;
    }
    setState(SessionState::Checking);
    // The retransmission timeout grows with the list, one pacing step per pair, and never drops
    // below kRtoBound. Ten pairs give ten steps if that is longer than the bound, otherwise the
    // bound itself. The live checks reuse this value later.
    checkRto_ = std::max(
        Duration(kPacingStep.totalMicroseconds() * static_cast<int64_t>(checkList_->size())),
        kRtoBound);
    // Checks the peer sent while the state was still Gathered were answered but could not be
    // paired then. Swapping them into a local vector leaves the member empty, and replaying them
    // now puts their pairs in the triggered queue, ahead of the ordinary ones.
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

// Each call starts at most one check, which is what paces them. Outside Checking it does nothing,
// so ticks may go on before and after the checks.
void NetSession::tick() {
    if (state_ == SessionState::Checking) {
        performNextCheck();
    }
}

// Picks the next check in a fixed order: pairs the peer has just checked, then waiting pairs, and
// frozen ones only when neither is left. If none is found, nothing is sent and the answers still
// due drive the session on.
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

// Finds the socket owner for a local candidate. A reflexive candidate has no socket of its own, so
// it is matched through its base, the host candidate it was learnt from; a host candidate matches
// by identity. Returns null when neither fits.
std::shared_ptr<HostCandidateSession> NetSession::findHostSession(const Candidate& local) const {
    const std::shared_ptr<Candidate> base = local.base.lock();
    for (const auto& host : hostSessions_) {
        if (host->candidate.get() == &local || (base && host->candidate == base)) {
            return host;
        }
    }
    return nullptr;
}

// Builds the Binding request shared by connectivity checks and live checks. The order of
// attributes matters: the integrity value covers what precedes it, and the fingerprint must come
// last, so anything new belongs before addUsernameAndIntegrity.
std::shared_ptr<stun::Message> NetSession::buildCheck(const Candidate& local, bool nominate) {
    auto request = std::make_shared<stun::Message>(
        stun::MessageClass::Request, stun::kMethodBinding, stunAgent_->newTransactionId());
    // This is not the candidate's own priority but the one it would have as peer reflexive. The
    // peer gives it to the candidate it creates if the check arrives from an address it does not
    // know, just as onIncomingCheck does here.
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

// Sends one check and returns the host session used, so that allChecksComplete can take its socket
// for data. With no host session for the local candidate the pair is marked Failed and null is
// returned.
std::shared_ptr<HostCandidateSession> NetSession::performCheck(const PairPtr& pair, bool nominate) {
    std::shared_ptr<HostCandidateSession> host = findHostSession(*pair->local);
    if (!host) {
        pair->state = PairState::Failed;
        return nullptr;
    }
    logf(logger, log::Info, "Performing check: %s", toString(*pair));
    // The handle is kept in the pair so that cancelCheck and cancelPendingChecks can stop the
    // request. The callback holds the pair by shared pointer, so the pair outlives its removal
    // from any queue while an answer is due.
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
    logf(logger, log::Info, "On check response: %s", toString(*pair));
    // Only a success answers a check: an error response (a role conflict, a refused
    // credential) is a failure, for the nominating check as for the others.
    const bool succeeded = code == stun::StunAgent::kResponse &&
                           response->messageClass() == stun::MessageClass::SuccessResponse;
    // Once a pair is nominated its answer decides the whole session, not just the pair, so it
    // skips the valid-pair handling below. Only the outcome is posted; the pair's own state is
    // left as it is.
    if (pair == nominatedPair_) {
        logf(logger, log::Info, "Nominated (onCheckResponse): %s", toString(*pair));
        reactor_->post(liveness_, [this, succeeded] { onNominatedCheckResponse(succeeded); });
        return;
    }
    if (code != stun::StunAgent::kResponse) {
        logf(logger, log::Info, "Check failed: %s", toString(*pair));
        pair->state = PairState::Failed;
    } else if (!succeeded) {
        logf(logger, log::Info, "Check failed with error response: %s", toString(*pair));
        pair->state = PairState::Failed;
    }
    if (pair->state == PairState::Failed) {
        onCheckComplete(pair);
        return;
    }
    pair->state = PairState::Succeeded;
    const SocketAddress mapped = response->mappedAddress();
    logf(logger, log::Info, "Check succeeded: %s, mapped address is %s", toString(*pair), mapped);
    // The mapped address is the one the peer saw the check come from, and it decides which local
    // candidate really works. If it belongs to no known candidate, a NAT has made a new mapping,
    // and a peer reflexive candidate is created on the same host base so that findHostSession can
    // still find its socket.
    std::shared_ptr<Candidate> validLocal = checkList_->findLocalCandidate(mapped);
    if (!validLocal) {
        logf(logger, log::Info, "Creating peer reflexive candidate for %s", mapped);
        std::shared_ptr<Candidate> base = pair->local->base.lock();
        validLocal = std::make_shared<Candidate>(CandidateType::PeerReflexive, mapped,
                                                 base ? base : pair->local);
        validLocal->priority =
            candidatePriority(CandidateType::PeerReflexive, validLocal->localPreference);
    }
    // The valid pair need not be the pair that was checked. A check sent from a host candidate but
    // seen by the peer at a mapped address validates the pair of that mapped address with the same
    // remote.
    PairPtr valid = checkList_->findPair(validLocal, pair->remote);
    if (!valid) {
        valid = std::make_shared<CandidatePair>(validLocal, pair->remote, controlling_);
        valid->state = PairState::Succeeded;
    }
    logf(logger, log::Info, "Adding valid pair %s", toString(*valid));
    validPairs_.push_back(valid);
    // The timer starts with the first valid pair only, so later successes do not extend the wait.
    // If three pairs succeed in turn, the limit still runs from the first. The controlled side
    // needs no such timer, since it does not choose the pair.
    if (controlling_ && validPairs_.size() == 1) {
        validPairTimer_.start(
            kValidPairWait, [this] { onValidPairTimeout(); }, false);
    }
    onCheckComplete(pair);
}

void NetSession::onCheckComplete(const PairPtr& pair) {
    logf(logger, log::Info, "On check complete: %s", toString(*pair));
    // The nominated flag is set by onIncomingCheck when the peer nominated this pair before our
    // own check on it had succeeded. The success now completes both conditions.
    if (pair->nominated && pair->state == PairState::Succeeded) {
        logf(logger, log::Info, "On check complete - finish with pair: %s", toString(*pair));
        reactor_->post(liveness_, [this, pair] { finishWithPair(pair); });
        return;
    }
    // Pairs with the same foundation are likely to behave alike, so one success moves the frozen
    // ones to Waiting, where firstWaiting finds them before any pair that is still frozen.
    if (pair->state == PairState::Succeeded) {
        for (const auto& other : checkList_->pairs()) {
            if (other->state == PairState::Frozen && other->foundation == pair->foundation) {
                logf(logger, log::Info, "Unfreezing pair %s", toString(*other));
                other->state = PairState::Waiting;
            }
        }
    }
    if (checkList_->allChecksDone()) {
        validPairTimer_.cancel();
        reactor_->post(liveness_, [this] { allChecksComplete(); });
    }
}

// Reached by a post from onCheckComplete or directly from onValidPairTimeout, possibly both, so a
// second call must be harmless. The controlling side goes on to nominate; the controlled side with
// valid pairs stays in Checking until the peer nominates or the connectivity deadline passes.
void NetSession::allChecksComplete() {
    logf(logger, log::Info, "All checks complete");
    if (nominatedPair_ || state_ != SessionState::Checking) {
        // The final check is out and only its answer ends the checks, or they
        // have ended already (connected, or past their deadline).
        return;
    }
    cancelPendingChecks();
    if (validPairs_.empty()) {
        logf(logger, log::Info, "All checks complete, no valid pairs found");
        setState(SessionState::Failed);
        notifyState();
        return;
    }
    if (!controlling_) {
        return;  // the peer nominates
    }
    // Takes the highest priority, and the earlier pair on a tie because the comparison is strict:
    // priorities 5, 9, 9 select the second. Setting nominatedPair_ before the check is sent is
    // what makes onCheckResponse treat the answer as final.
    nominatedPair_ = validPairs_.front();
    for (const auto& pair : validPairs_) {
        if (pair->priority > nominatedPair_->priority) {
            nominatedPair_ = pair;
        }
    }
    logf(logger, log::Info, "Sending final check for nominated pair %s", toString(*nominatedPair_));
    const std::shared_ptr<HostCandidateSession> host = performCheck(nominatedPair_, true);
    if (host) {
        // The socket and address are set before the answer arrives, so send and
        // isFromNominatedPair already work with this pair while the state is still Checking.
        nominatedSocket_ = host->socket;
        nominatedRemoteAddress_ = nominatedPair_->remote->address;
    }
}

void NetSession::onNominatedCheckResponse(bool answered) {
    logf(logger, log::Info, "Nominated check response");
    // The deadline may have failed the session between the answer and this posted task; its result
    // must then be ignored.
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
        // Idle time is counted from here. Without it the first live check would measure from an
        // older value.
        lastReceive_ = timeProvider_->steadyNow();
    }
    triggeredQueue_.clear();
    validPairs_.clear();
    cancelPendingChecks();
    notifyState();
    // The state is read again after notifyState, so the timer starts only if the session is still
    // connected once the notification has run.
    if (state_ == SessionState::Connected) {
        liveCheckTimer_.start(
            kLiveCheckPeriod, [this] { processLiveChecks(); }, true);
    }
}

// Connects the controlled side, either posted from onCheckComplete or called directly from
// onIncomingCheck. When both happen, the second call finds the state already Connected and returns
// before it touches the nominated pair or notifies again.
void NetSession::finishWithPair(const PairPtr& pair) {
    logf(logger, log::Info, "Finished with pair: %s", toString(*pair));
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

// Stops waiting for slower pairs once one has been valid for long enough. Checks in flight and
// queued ones are dropped, and allChecksComplete is called even though the list may still hold
// unfinished pairs.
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

// The deadline of the checks as a whole: a peer that answers nothing, or
// validates a pair and then never answers the nomination, would otherwise hold
// the session in Checking for every pair's retransmissions in turn.
void NetSession::onConnectivityTimeout() {
    logf(logger, log::Info, "Connectivity check timeout");
    // The timer is not cancelled on connecting, so it can fire on a session that has already
    // succeeded or failed.
    if (state_ != SessionState::Checking) {
        return;
    }
    if (validPairs_.empty()) {
        logf(logger, log::Info, "Connectivity check timed out with no valid pairs");
    } else {
        logf(logger, log::Info, "Connectivity check timed out before a pair was nominated");
    }
    for (const auto& pair : checkList_->pairs()) {
        if (pair->state == PairState::InProgress) {
            cancelCheck(*pair);
        }
    }
    triggeredQueue_.clear();
    validPairs_.clear();
    validPairTimer_.cancel();
    cancelPendingChecks();
    // Cleared before the notification, so that a send made from the handler is dropped instead of
    // going to a pair that was never confirmed.
    nominatedPair_.reset();
    nominatedSocket_.reset();
    nominatedRemoteAddress_ = SocketAddress();
    setState(SessionState::Failed);
    notifyState();
}

// Stops one request and puts the pair back to Frozen, from where it can be checked again. Callers
// that want another state must set it afterwards, as onIncomingCheck does.
void NetSession::cancelCheck(CandidatePair& pair) {
    logf(logger, log::Info, "Cancel check: %s", toString(pair));
    pair.transaction.cancel();
    pair.state = PairState::Frozen;
}

// Stops the requests but leaves the pair states alone, unlike cancelCheck.
void NetSession::cancelPendingChecks() {
    logf(logger, log::Info, "Cancel pending checks");
    if (checkList_) {
        for (const auto& pair : checkList_->pairs()) {
            pair->transaction.cancel();
        }
    }
}

}  // namespace quorvel::ice
