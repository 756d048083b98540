/*
 * Connects two ICE sessions inside one process, with the test playing the signalling channel
 * between them. Both come from one manager, whose network information offers loopback only and
 * whose resolver returns no addresses. Session work is done on the loop thread through runSync,
 * while the calling thread waits for each phase by polling. The order is construct, connect, then
 * use the two public sessions; the loop must outlive the pair, because the destructor still runs
 * work on it.
 */
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/pseudo_random_source.h"
#include "foundation/net/asio_socket_factory.h"
#include "foundation/net/local_network_info.h"
#include "foundation/net/name_resolver.h"
#include "p2p/ice/ice_session_manager.h"
#include "p2p/ice/session.h"
#include "p2p/stun/net_stun_agent.h"
#include "tests/support/loop_wait.h"
#include "tests/support/reactor_thread.h"

namespace quorvel::testing {

// Local interfaces: 127.0.0.1 alone.
class LoopbackOnlyNetworkInfo : public LocalNetworkInfo {
public:
    void localInterfaces(std::vector<NetworkInterface>& interfaces) override {
        NetworkInterface entry;
        entry.name = "test0";
        entry.address = SocketAddress(inet::IPv4, "127.0.0.1", 0);
        // The interface is reported as up, with port 0 since the entry names an address and not a
        // socket.
        entry.up = true;
        interfaces.push_back(entry);
    }
    NetworkInterface interfaceFor(inet::AddressType) override { return {}; }
};

// A resolver that finds nothing, so no STUN server is asked.
class NoNameServer : public NameResolver {
public:
    explicit NoNameServer(std::shared_ptr<Reactor> reactor) : reactor_(std::move(reactor)) {}
    void resolve(const AsyncHandle& owner, const StringSection&, const StringSection&,
                 const Callback& callback) override {
        // The empty result is posted to the reactor instead of being handed over directly, and the
        // callback is captured by copy because the caller's reference may be gone when it runs.
        reactor_->post(owner, [callback] { callback({}); });
    }

private:
    std::shared_ptr<Reactor> reactor_;
};

// Two of our own ICE sessions on 127.0.0.1, connected to each other on the given
// loop: gathered, signalled by copying, checked and nominated. For tests of what
// rides a data channel; link with the ICE area.
class IceSessionPair {
public:
    explicit IceSessionPair(ReactorThread& loop) : loop_(loop) {
        loop_.runSync([this] {
            const auto& reactor = loop_.reactor();
            auto random = std::make_shared<PseudoRandomSource>();
            agent_ = std::make_shared<stun::NetStunAgent>(reactor->timeProvider(), random);
            manager_ = std::make_shared<ice::IceSessionManager>(
                reactor, std::make_shared<AsioSocketFactory>(reactor), agent_,
                std::make_shared<LoopbackOnlyNetworkInfo>(),
                std::make_shared<NoNameServer>(reactor), random, "stun.test");
        });
    }
    ~IceSessionPair() {
        loop_.runSync([this] {
            // Sessions are released before the manager that made them, and the manager before the
            // agent it was given, all on the loop thread. A test that copied a session pointer
            // keeps that session alive beyond this.
            controlling.reset();
            controlled.reset();
            manager_.reset();
            agent_.reset();
        });
        // Runs after the release, so that work posted by it gets its turns before the pair is
        // gone.
        drainLoop(loop_);
    }

    // True once both sessions are connected (within 5 s each phase).
    bool connect() {
        loop_.runSync([this] {
            controlling = manager_->createSession(true);
            controlled = manager_->createSession(false);
            controlling->startGathering();
            controlled->startGathering();
        });
        // Candidates are copied only once, so both sides must have finished gathering; one found
        // later would not reach the other side.
        if (!reaches(ice::SessionState::Gathered)) {
            return false;
        }
        // Credentials and candidates cross over in both directions before either side starts its
        // checks, so neither begins without knowing its peer.
        loop_.runSync([this] {
            controlling->setRemoteCredentials(controlled->localUfrag(),
                                              controlled->localPassword());
            controlling->setRemoteCandidates(copyOf(controlled->localCandidates()));
            controlled->setRemoteCredentials(controlling->localUfrag(),
                                             controlling->localPassword());
            controlled->setRemoteCandidates(copyOf(controlling->localCandidates()));
            controlled->startChecks();
            controlling->startChecks();
        });
        return reaches(ice::SessionState::Connected);
    }

    std::shared_ptr<ice::Session> controlling;
    std::shared_ptr<ice::Session> controlled;

private:
    static std::vector<std::shared_ptr<ice::Candidate>> copyOf(
        const std::vector<std::shared_ptr<ice::Candidate>>& candidates) {
        std::vector<std::shared_ptr<ice::Candidate>> copies;
        for (const auto& c : candidates) {
            // New objects keep the two sessions from sharing candidates that either might change.
            // Only type, address, priority and foundation are carried over, so any further field
            // the remote side comes to need must be added here.
            auto copy = std::make_shared<ice::Candidate>(c->type, c->address);
            copy->priority = c->priority;
            copy->foundation = c->foundation;
            copies.push_back(copy);
        }
        return copies;
    }

    bool reaches(ice::SessionState state) {
        const int wanted = static_cast<int>(state);
        // Both states are read in the same loop turn and must equal the wanted one exactly: a
        // session that has already moved on to another state does not count, and the wait then
        // ends in false.
        return waitOnLoop(
            loop_, [&] { return controlling->state() == wanted && controlled->state() == wanted; });
    }

    ReactorThread& loop_;
    std::shared_ptr<stun::NetStunAgent> agent_;
    std::shared_ptr<ice::IceSessionManager> manager_;
};

}  // namespace quorvel::testing
