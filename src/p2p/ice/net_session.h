/*
 * Carries one peer connection from candidate gathering through connectivity checks to a working
 * data channel. The owner starts gathering, passes the local candidates and credentials to the
 * peer by its own means, sets the peer's in return and starts the checks. A regular tick paces
 * those checks, while reactor timers bound the waits around them. The nominated pair then supplies
 * the socket and remote address that the channel reports. All these stages share a single state
 * value, and the owner learns of changes through the state handler.
 */
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/async_handle.h"
#include "foundation/base/random_source.h"
#include "foundation/net/async_socket_factory.h"
#include "foundation/net/local_network_info.h"
#include "foundation/net/name_resolver.h"
#include "foundation/reactor/reactor.h"
#include "foundation/reactor/reactor_timer.h"
#include "p2p/ice/answer_rate_limiter.h"
#include "p2p/ice/check_list.h"
#include "p2p/ice/host_candidate_session.h"
#include "p2p/ice/session.h"
#include "p2p/stun/stun_agent.h"

namespace quorvel::ice {

// The ICE agent of one session (RFC 8445: UDP, one component, host and
// server-reflexive candidates of its own, peer-reflexive ones learnt in checks).
// Every post, timer, lookup and STUN request it starts is owned by its liveness
// token, so nothing runs after it is gone. Reactor thread only.
class NetSession : public Session {
public:
    // Same value as IceSessionManager::kTickInterval, which is what sets the real beat of tick().
    // The two are declared separately, so change them together.
    static constexpr Duration kPacingStep = Duration::milliseconds(20);
    static constexpr Duration kRtoBound = Duration::milliseconds(100);
    static constexpr Duration kValidPairWait = Duration::milliseconds(200);
    static constexpr Duration kLiveCheckPeriod = Duration::seconds(1);
    static constexpr Duration kDefaultLiveCheckIdle = Duration::seconds(10);
    static constexpr int kDefaultStunPort = 3478;
    // Each character carries 6 random bits, so the fragment has 48 and the 24-character password
    // 144. A longer fragment also leaves less of kMaxUsernameLength for the peer's.
    static constexpr size_t kUfragLength = 8;
    static constexpr size_t kPasswordLength = 24;
    static constexpr size_t kPeerFoundationLength = 16;
    // The largest USERNAME RFC 5389 allows, and the largest MESSAGE-INTEGRITY key.
    static constexpr size_t kMaxUsernameLength = 513;
    // Bounds the peer's password in setRemoteCredentials(); 64 characters pass and 65 throw.
    static constexpr size_t kMaxPasswordLength = 64;
    static constexpr size_t kMinObfuscationHeader = 128;
    static constexpr size_t kPriorityWidth = 4;
    // Anyone may send us requests that fail authentication; we answer ten at once
    // and then ten a second, the rest go unanswered.
    static constexpr int kUnauthenticatedAnswerBurst = 10;
    static constexpr Duration kUnauthenticatedAnswerInterval = Duration::milliseconds(100);

    NetSession(std::shared_ptr<Reactor> reactor, std::shared_ptr<stun::StunAgent> stunAgent,
               std::shared_ptr<AsyncSocketFactory> socketFactory,
               std::shared_ptr<LocalNetworkInfo> localNetworkInfo,
               std::shared_ptr<CandidateEvaluator> evaluator,
               std::shared_ptr<NameResolver> nameResolver,
               std::shared_ptr<RandomSource> randomSource, const std::string& stunServerName,
               bool controlling);
    ~NetSession() override;
    // A copy would share the host sessions and carry the same credentials and tie-breaker as the
    // original.
    NetSession(const NetSession&) = delete;
    NetSession& operator=(const NetSession&) = delete;

    // IceDataChannel
    void setStateHandler(std::function<void()> handler) override;
    void send(const void* data, size_t length) override;
    void setReceiveHandler(const ReceiveHandler& handler) override;
    // The channel interface deals in int, so compare the result with
    // static_cast<int>(SessionState::Connected) and the like.
    int state() override { return static_cast<int>(state_); }
    SocketAddress localAddress() override;
    // A default-constructed address until a pair has been nominated, in step with localAddress().
    SocketAddress remoteAddress() override { return nominatedRemoteAddress_; }

    // Session
    void setGatheringCompletionDelay(const Duration& delay) override;
    void setConnectivityTimeout(const Duration& timeout) override;
    void startGathering() override;
    // Refers to the session's own list, not a copy: the caller can alter it, and the reference
    // must not outlive the session.
    std::vector<std::shared_ptr<Candidate>>& localCandidates() override { return localCandidates_; }
    void setRemoteCandidates(const std::vector<std::shared_ptr<Candidate>>& remote) override;
    std::string localUfrag() override { return localUfrag_; }
    std::string localPassword() override { return localPassword_; }
    void setRemoteCredentials(const std::string& ufrag, const std::string& password) override;
    void setObfuscator(std::shared_ptr<DataObfuscator> obfuscator) override;
    void startChecks() override;
    void setAcceptAnySource(bool accept) override { acceptAnySource_ = accept; }

    // How long the link may stay silent before a live check asks the peer.
    void setLiveCheckIdle(const Duration& idle) { liveCheckIdle_ = idle; }
    uint64_t tieBreaker() const { return tieBreaker_; }
    bool isControlling() const { return controlling_; }
    // Null while there is no check list. The session keeps ownership, so do not hold on to the
    // pointer.
    const CheckList* checkList() const { return checkList_.get(); }
    Duration checkRto() const { return checkRto_; }

    // The session manager's 20 ms beat: one check while Checking.
    void tick();

private:
    // Lets host sessions reach the private handlers below without making those part of the public
    // interface.
    friend class HostCandidateSession;

    // Holds copies of the addresses, so an entry can outlive the call that delivered the check.
    struct EarlyCheck {
        SocketAddress from;
        SocketAddress local;
        uint32_t priority;
    };

    std::string randomText(size_t length);
    void setState(SessionState state);
    void notifyState();

    // Gathering (net_session_gathering.cpp)
    void onStunServerResolved(const std::vector<SocketAddress>& addresses);
    void gatherCandidates();
    void addHostCandidates();
    bool addHostCandidate(const NetworkInterface& networkInterface, uint32_t preference);
    // Several hosts can have a server request out at once, so the host is passed along to tie the
    // response to the socket it belongs to.
    void onServerReflexiveResponse(const std::shared_ptr<HostCandidateSession>& host, unsigned code,
                                   const std::shared_ptr<stun::Message>& response);
    void onGatheringDelayExpired();
    void finishGathering();

    // Our checks and the nomination (net_session_checks.cpp)
    std::shared_ptr<HostCandidateSession> findHostSession(const Candidate& local) const;
    std::shared_ptr<stun::Message> buildCheck(const Candidate& local, bool nominate);
    void performNextCheck();
    std::shared_ptr<HostCandidateSession> performCheck(const PairPtr& pair, bool nominate);
    void onCheckResponse(const PairPtr& pair, unsigned code,
                         const std::shared_ptr<stun::Message>& response);
    void onCheckComplete(const PairPtr& pair);
    void allChecksComplete();
    void onNominatedCheckResponse(bool answered);
    void finishWithPair(const PairPtr& pair);
    void onValidPairTimeout();
    void onConnectivityTimeout();
    void cancelCheck(CandidatePair& pair);
    // The destructor calls this too, so it has to work in every state, including before any check
    // has been started.
    void cancelPendingChecks();

    // The peer's checks (net_session_incoming.cpp)
    void onStunRequest(const std::shared_ptr<stun::Message>& request,
                       const std::shared_ptr<AsyncSocket>& socket, const SocketAddress& from);
    void sendErrorResponse(const stun::Message& request, const std::shared_ptr<AsyncSocket>& socket,
                           const SocketAddress& to, unsigned code, const char* reason);
    void onIncomingCheck(const SocketAddress& from, const SocketAddress& localAddress,
                         uint32_t priority, bool useCandidate);

    // Data and live checks (net_session_data_channel.cpp)
    void onDatagram(HostCandidateSession& host, const SocketAddress& from, uint8_t* data,
                    size_t bytes);
    // Whether traffic came over the nominated pair: only authenticated STUN and
    // data that does keeps the link alive.
    bool isFromNominatedPair(const std::shared_ptr<AsyncSocket>& socket,
                             const SocketAddress& from) const;
    void noteAlive();
    void processLiveChecks();
    void onLiveCheckDone(unsigned code, const std::shared_ptr<stun::Message>& response);
    void linkDown();

    // Must stay ahead of timeProvider_ and the timers. Members are initialised in declaration
    // order and those are built from reactor_, as the constructor's own parameter has been moved
    // from by then.
    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<stun::StunAgent> stunAgent_;
    std::shared_ptr<AsyncSocketFactory> socketFactory_;
    std::shared_ptr<LocalNetworkInfo> localNetworkInfo_;
    // May be null: the manager passes whatever it holds, which is nothing until
    // setCandidateEvaluator() is called. Test it before use.
    std::shared_ptr<CandidateEvaluator> evaluator_;
    std::shared_ptr<NameResolver> nameResolver_;
    std::shared_ptr<RandomSource> randomSource_;
    std::shared_ptr<TimeProvider> timeProvider_;
    std::shared_ptr<DataObfuscator> obfuscator_;

    const std::string stunServerName_;
    SocketAddress stunServerAddress_;
    Duration gatheringCompletionDelay_;
    Duration connectivityTimeout_;
    Duration liveCheckIdle_ = kDefaultLiveCheckIdle;
    std::function<void()> stateHandler_;
    ReceiveHandler receiveHandler_;
    // Const, so the role chosen in createSession() holds for the session's whole life.
    const bool controlling_;
    // Change it through setState(), not directly; otherwise the connectivity timer would keep
    // running after the session leaves Checking.
    SessionState state_ = SessionState::New;

    CandidateList localCandidates_;
    CandidateList remoteCandidates_;
    std::vector<std::shared_ptr<HostCandidateSession>> hostSessions_;
    int pendingServerRequests_ = 0;
    // Kept so the destructor can cancel requests that are still unanswered.
    std::vector<TaskHandle> serverRequestHandles_;

    std::unique_ptr<CheckList> checkList_;
    std::vector<EarlyCheck> earlyChecks_;
    std::deque<PairPtr> triggeredQueue_;
    std::vector<PairPtr> validPairs_;
    PairPtr nominatedPair_;
    // Null until nomination, which localAddress() tests for. It belongs with the remote address
    // below: together they name the path in use, so update both at once.
    std::shared_ptr<AsyncSocket> nominatedSocket_;
    SocketAddress nominatedRemoteAddress_;
    Duration checkRto_;

    uint64_t tieBreaker_ = 0;
    std::string localUfrag_;
    std::string localPassword_;
    std::string remoteUfrag_;
    std::string remotePassword_;
    // Both usernames are derived from the two fragments and are empty until setRemoteCredentials()
    // builds them. Code that changes either fragment must rebuild them.
    std::string outgoingUsername_;
    std::string incomingUsername_;

    ReactorTimer gatheringTimer_;
    ReactorTimer validPairTimer_;
    // setState() cancels this timer on a move to any state but Checking; the other three are not
    // touched there.
    ReactorTimer connectivityTimer_;
    ReactorTimer liveCheckTimer_;
    // Steady time rather than wall-clock time, so setting the system clock cannot make the link
    // look silent.
    SteadyTime lastReceive_;
    // A single handle, so only one live check can be tracked at a time; the destructor cancels it.
    TaskHandle liveCheckHandle_;

    std::vector<uint8_t> headerBuffer_;
    std::vector<uint8_t> payloadBuffer_;
    bool acceptAnySource_ = false;
    // One limiter serves the whole session, so all senders draw on the same allowance. Once the
    // burst of ten is spent, an interval of 100 ms allows ten more answers over the next second.
    AnswerRateLimiter unauthenticatedAnswers_{kUnauthenticatedAnswerBurst,
                                              kUnauthenticatedAnswerInterval};
    // Declared last so that it is destroyed first, cutting off the callbacks it owns before the
    // members they use are gone. Add new members above it.
    AsyncHandle liveness_;
};

}  // namespace quorvel::ice
