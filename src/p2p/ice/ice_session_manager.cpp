/*
 * Sessions handed out here share one reactor, STUN agent and set of network services, and a
 * reactor task that keeps reposting itself drives them. The list holds weak pointers, so an owner
 * ends a session by letting go and the next pass drops the entry.
 */
#include "p2p/ice/ice_session_manager.h"

namespace quorvel::ice {

IceSessionManager::IceSessionManager(std::shared_ptr<Reactor> reactor,
                                     std::shared_ptr<AsyncSocketFactory> socketFactory,
                                     std::shared_ptr<stun::StunAgent> stunAgent,
                                     std::shared_ptr<LocalNetworkInfo> localNetworkInfo,
                                     std::shared_ptr<NameResolver> nameResolver,
                                     std::shared_ptr<RandomSource> randomSource,
                                     const std::string& stunServerName)
    : reactor_(std::move(reactor)),
      socketFactory_(std::move(socketFactory)),
      stunAgent_(std::move(stunAgent)),
      localNetworkInfo_(std::move(localNetworkInfo)),
      nameResolver_(std::move(nameResolver)),
      randomSource_(std::move(randomSource)),
      stunServerName_(stunServerName) {
    reactor_->post(liveness_, [this] { tick(); });
}

std::shared_ptr<Session> IceSessionManager::createSession(bool controlling) {
    auto session = std::make_shared<NetSession>(reactor_, stunAgent_, socketFactory_,
                                                localNetworkInfo_, evaluator_, nameResolver_,
                                                randomSource_, stunServerName_, controlling);
    sessions_.push_back(session);
    return session;
}

// Sessions take their copy at construction, so a change reaches only those created later; before
// the first call they get null.
void IceSessionManager::setCandidateEvaluator(std::shared_ptr<CandidateEvaluator> evaluator) {
    evaluator_ = std::move(evaluator);
}

void IceSessionManager::tick() {
    stunAgent_->processTimers();
    // Erasing pulls the next entry into slot i, so i stays put. With live, expired, live, slot 1
    // is erased and the third entry is then examined there.
    for (size_t i = 0; i < sessions_.size();) {
        // The locked pointer keeps the session alive through its own tick, even if a handler it
        // calls drops the last outside reference.
        if (const std::shared_ptr<NetSession> session = sessions_[i].lock()) {
            session->tick();
            ++i;
        } else {
            sessions_.erase(sessions_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    reactor_->postDelayed(liveness_, kTickInterval, [this] { tick(); });
}

}  // namespace quorvel::ice
