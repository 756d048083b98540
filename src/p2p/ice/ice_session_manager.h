#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/base/async_handle.h"
#include "foundation/base/random_source.h"
#include "foundation/net/async_socket_factory.h"
#include "foundation/net/local_network_info.h"
#include "foundation/net/name_resolver.h"
#include "foundation/reactor/reactor.h"
#include "p2p/ice/net_session.h"
#include "p2p/ice/session_factory.h"
#include "p2p/stun/stun_agent.h"

namespace quorvel::ice {

// Makes the sessions of one STUN agent and is their clock: every kTickInterval it
// advances the agent's retransmissions and gives every live session its tick. It
// does not own the sessions; it ticks them while someone else holds them. Ticks
// run from construction until destruction. Reactor thread only.
class IceSessionManager : public SessionFactory {
public:
    static constexpr Duration kTickInterval = Duration::milliseconds(20);

    IceSessionManager(std::shared_ptr<Reactor> reactor,
                      std::shared_ptr<AsyncSocketFactory> socketFactory,
                      std::shared_ptr<stun::StunAgent> stunAgent,
                      std::shared_ptr<LocalNetworkInfo> localNetworkInfo,
                      std::shared_ptr<NameResolver> nameResolver,
                      std::shared_ptr<RandomSource> randomSource,
                      const std::string& stunServerName);

    std::shared_ptr<Session> createSession(bool controlling) override;
    void setCandidateEvaluator(std::shared_ptr<CandidateEvaluator> evaluator) override;

    size_t sessionCount() const { return sessions_.size(); }

private:
    void tick();

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<AsyncSocketFactory> socketFactory_;
    std::shared_ptr<stun::StunAgent> stunAgent_;
    std::shared_ptr<LocalNetworkInfo> localNetworkInfo_;
    std::shared_ptr<NameResolver> nameResolver_;
    std::shared_ptr<RandomSource> randomSource_;
    const std::string stunServerName_;
    std::shared_ptr<CandidateEvaluator> evaluator_;
    std::vector<std::weak_ptr<NetSession>> sessions_;
    AsyncHandle liveness_;
};

}  // namespace quorvel::ice
