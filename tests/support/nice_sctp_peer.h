/*
 * Sets up an ICE connection between a child process and a session in this process, with the
 * child's standard input and output as the signalling channel. connect() waits for the child's
 * candidates, gathers its own, swaps both descriptions as lines of text and then starts the
 * checks. The ICE objects belong to the loop, so creating, using and releasing them is handed to
 * it, while the calling thread waits.
 */
#pragma once

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/base/pseudo_random_source.h"
#include "foundation/net/asio_socket_factory.h"
#include "p2p/ice/ice_session_manager.h"
#include "p2p/ice/session.h"
#include "p2p/stun/net_stun_agent.h"
#include "tests/support/child_process.h"
#include "tests/support/ice_session_pair.h"
#include "tests/support/loop_wait.h"
#include "tests/support/reactor_thread.h"

namespace quorvel::testing {

// The device's end of a peer-to-peer link, not ours: the nice_peer program (libnice
// as the controlled agent, usrsctp over it) on 127.0.0.1, relaying the SCTP streams
// of associations on 8887 and 8886 to TCP ports on 127.0.0.1; and our controlling
// session on the given loop, connected to it.
class NiceSctpPeer {
public:
    // The child is started in the initializer list, so it can already gather while the ICE objects
    // are made. Agent and manager share one random source.
    NiceSctpPeer(ReactorThread& loop, const std::string& program, int streamTarget, int ptzTarget)
        : loop_(loop),
          nice_(std::make_unique<ChildProcess>(
              std::vector<std::string>{program, "--local", "127.0.0.1", "--relay", "127.0.0.1",
                                       std::to_string(streamTarget), std::to_string(ptzTarget)})) {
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
    // Released on the loop in the reverse order of creation: the session before the manager that
    // made it, and the manager before the agent it was given. The loop is drained before the
    // remaining members go.
    ~NiceSctpPeer() {
        loop_.runSync([this] {
            session.reset();
            manager_.reset();
            agent_.reset();
        });
        drainLoop(loop_);
    }

    // True once both agents are connected; the reason in output() otherwise.
    bool connect() {
        // remoteCandidates() parses whatever the child has printed so far, so its credentials and
        // candidates must all be out before they are read below.
        if (!nice_->waitForOutput("gathered")) {
            return false;
        }
        loop_.runSync([this] {
            session = manager_->createSession(true);
            session->startGathering();
        });
        // describe() lists the local candidates once, so gathering has to be finished before the
        // description is made.
        if (!waitOnLoop(loop_, [this] { return inState(ice::SessionState::Gathered); })) {
            return false;
        }
        std::string ours;
        // Capturing locals by reference works because runSync returns only after the lambda has
        // run.
        loop_.runSync([&] {
            std::string ufrag;
            std::string password;
            // This call also fills ufrag and password, so it has to come before the credentials
            // are set.
            auto candidates = remoteCandidates(ufrag, password);
            session->setRemoteCredentials(ufrag, password);
            session->setRemoteCandidates(candidates);
            ours = describe(*session);
        });
        // Kept before the write, so that output() shows the description even when the exchange
        // fails.
        sent_ = ours;
        // Our checks start only after the child confirms that it has applied our credentials and
        // candidates.
        if (!nice_->writeInput(ours) || !nice_->waitForOutput("applied")) {
            return false;
        }
        loop_.runSync([this] { session->startChecks(); });
        // Each end reaches its connected state on its own, so both are awaited: ours for up to ten
        // seconds, then the child's report.
        return waitOnLoop(
                   loop_, [this] { return inState(ice::SessionState::Connected); },
                   std::chrono::seconds(10)) &&
               nice_->waitForOutput("state ready");
    }

    // What the program printed, and what it was sent.
    std::string output() const { return nice_->output() + "--- sent:\n" + sent_; }
    // Like output() and connect(), this needs the child and must not be called after kill(), which
    // empties nice_.
    bool waitForOutput(const std::string& text) { return nice_->waitForOutput(text); }
    // The device vanishes without a word.
    void kill() { nice_.reset(); }

    // Null until connect() has seen the child gather. Use it on the loop's thread.
    std::shared_ptr<ice::Session> session;

private:
    // Needs a session, so connect() asks only after creating one.
    bool inState(ice::SessionState state) const {
        return session->state() == static_cast<int>(state);
    }

    std::vector<std::shared_ptr<ice::Candidate>> remoteCandidates(std::string& ufrag,
                                                                  std::string& password) const {
        std::vector<std::shared_ptr<ice::Candidate>> candidates;
        std::istringstream lines(nice_->output());
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string keyword;
            words >> keyword;
            if (keyword == "creds") {
                words >> ufrag >> password;
            } else if (keyword == "cand") {
                std::string type, ip, foundation;
                int port = 0;
                uint32_t priority = 0;
                words >> type >> ip >> port >> priority >> foundation;
                auto candidate = std::make_shared<ice::Candidate>(
                    ice::CandidateType::Host, SocketAddress(inet::IPv4, ip, port));
                candidate->priority = priority;
                candidate->foundation = foundation;
                candidates.push_back(candidate);
            }
        }
        return candidates;
    }

    // Writes the fields in the order remoteCandidates() reads them: type, address, port, priority,
    // foundation. The closing "go" line follows the last candidate.
    static std::string describe(ice::Session& session) {
        std::ostringstream out;
        out << "creds " << session.localUfrag() << " " << session.localPassword() << "\n";
        for (const auto& c : session.localCandidates()) {
            out << "cand " << ice::candidateTypeText(c->type) << " " << c->address.addressString()
                << " " << c->address.port() << " " << c->priority << " " << c->foundation << "\n";
        }
        out << "go\n";
        return out.str();
    }

    ReactorThread& loop_;
    std::unique_ptr<ChildProcess> nice_;
    std::string sent_;
    std::shared_ptr<stun::NetStunAgent> agent_;
    std::shared_ptr<ice::IceSessionManager> manager_;
};

}  // namespace quorvel::testing
