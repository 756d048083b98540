// NetSession's construction, credentials and state; gathering, checks, the
// peer's checks and the data channel have files of their own.
#include "p2p/ice/net_session.h"

#include <stdexcept>

#include "foundation/base/time_provider.h"
#include "p2p/stun/null_data_obfuscator.h"

namespace quorvel::ice {

namespace {

// Exactly 64 characters (26 + 26 + 10 + 2), one for each value of the 6-bit index in randomText().
// A shorter alphabet would let that index run past the end.
constexpr const char* kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";

}  // namespace

const char* sessionStateName(SessionState state) {
    switch (state) {
        case SessionState::New:
            return "New";
        case SessionState::Gathering:
            return "Gathering";
        case SessionState::Gathered:
            return "Gathered";
        case SessionState::Checking:
            return "Checking";
        case SessionState::Connected:
            return "Connected";
        case SessionState::Failed:
            return "Failed";
    }
    // Reached only by a value outside the enum, such as a bad cast from int. Leaving out a default
    // case lets the compiler warn when a new state has no name.
    return "?";
}

NetSession::NetSession(std::shared_ptr<Reactor> reactor, std::shared_ptr<stun::StunAgent> stunAgent,
                       std::shared_ptr<AsyncSocketFactory> socketFactory,
                       std::shared_ptr<LocalNetworkInfo> localNetworkInfo,
                       std::shared_ptr<CandidateEvaluator> evaluator,
                       std::shared_ptr<NameResolver> nameResolver,
                       std::shared_ptr<RandomSource> randomSource,
                       const std::string& stunServerName, bool controlling)
    : reactor_(std::move(reactor)),
      stunAgent_(std::move(stunAgent)),
      socketFactory_(std::move(socketFactory)),
      localNetworkInfo_(std::move(localNetworkInfo)),
      evaluator_(std::move(evaluator)),
      nameResolver_(std::move(nameResolver)),
      randomSource_(std::move(randomSource)),
      timeProvider_(reactor_->timeProvider()),
      obfuscator_(std::make_shared<NullDataObfuscator>()),
      stunServerName_(stunServerName),
      controlling_(controlling),
      gatheringTimer_(reactor_),
      validPairTimer_(reactor_),
      connectivityTimer_(reactor_),
      liveCheckTimer_(reactor_) {
    // Two statements fix the order of the draws, and the 64-bit type makes the shift by 32 valid.
    // Draws of 1 and then 2 give 0x0000000100000002.
    const uint64_t high = randomSource_->next32();
    tieBreaker_ = (high << 32) | randomSource_->next32();
    localUfrag_ = randomText(kUfragLength);
    localPassword_ = randomText(kPasswordLength);
}

NetSession::~NetSession() {
    TaskHandle::cancelAll(serverRequestHandles_);
    cancelPendingChecks();
    // Host sessions are shared, so dropping our pointers need not destroy them; each is told to
    // detach before this object goes.
    for (const auto& host : hostSessions_) {
        host->detach();
    }
    liveCheckHandle_.cancel();
}

std::string NetSession::randomText(size_t length) {
    std::string text(length, ' ');
    for (char& c : text) {
        // The mask keeps the low six bits: a draw of 65 becomes 1 and picks 'b'. As 64 is a power
        // of two, evenly spread draws stay evenly spread.
        c = kAlphabet[randomSource_->next32() & 0x3F];
    }
    return text;
}

// Does not tell the handler; that is left to a separate notifyState() call, so other fields can be
// brought up to date first.
void NetSession::setState(SessionState state) {
    state_ = state;
    if (state_ != SessionState::Checking) {
        // The checks' deadline covers them up to the nomination's answer.
        connectivityTimer_.cancel();
    }
}

void NetSession::notifyState() {
    if (stateHandler_) {
        stateHandler_();
    }
}

void NetSession::setStateHandler(std::function<void()> handler) {
    stateHandler_ = std::move(handler);
}

void NetSession::setReceiveHandler(const ReceiveHandler& handler) {
    receiveHandler_ = handler;
}

// Gives a default-constructed address until there is a nominated socket.
SocketAddress NetSession::localAddress() {
    return nominatedSocket_ ? nominatedSocket_->localAddress() : SocketAddress();
}

void NetSession::setGatheringCompletionDelay(const Duration& delay) {
    gatheringCompletionDelay_ = delay;
}

void NetSession::setConnectivityTimeout(const Duration& timeout) {
    connectivityTimeout_ = timeout;
}

// Replaces the earlier list. The vector is copied but its Candidate objects stay shared with the
// caller, and passing the session's own list changes nothing.
void NetSession::setRemoteCandidates(const std::vector<std::shared_ptr<Candidate>>& remote) {
    if (&remote != &remoteCandidates_) {
        remoteCandidates_ = remote;
    }
}

void NetSession::setRemoteCredentials(const std::string& ufrag, const std::string& password) {
    // Checked here, where the caller can hear about it, rather than when the
    // first check is built inside a tick.
    if (ufrag.size() + 1 + localUfrag_.size() > kMaxUsernameLength) {
        throw std::invalid_argument("ICE remote user fragment too long");
    }
    if (password.size() > kMaxPasswordLength) {
        throw std::invalid_argument("ICE remote password too long");
    }
    remoteUfrag_ = ufrag;
    remotePassword_ = password;
    // The receiver's fragment comes first. With remote "abcd" and local "EFGHIJKL", we send
    // "abcd:EFGHIJKL" and expect "EFGHIJKL:abcd".
    outgoingUsername_ = remoteUfrag_ + ":" + localUfrag_;
    incomingUsername_ = localUfrag_ + ":" + remoteUfrag_;
}

void NetSession::setObfuscator(std::shared_ptr<DataObfuscator> obfuscator) {
    obfuscator_ = std::move(obfuscator);
}

}  // namespace quorvel::ice
