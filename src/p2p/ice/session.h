#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/delegate.h"
#include "foundation/base/time.h"
#include "foundation/net/socket_address.h"
#include "p2p/ice/candidate.h"
#include "p2p/stun/data_obfuscator.h"

namespace quorvel::ice {

enum class SessionState : int {
    New = 0,
    Gathering = 1,
    Gathered = 2,
    Checking = 3,
    Connected = 5,
    Failed = 6,
};

const char* sessionStateName(SessionState state);

// A datagram path to one peer. Reactor thread only.
class IceDataChannel {
public:
    using ReceiveHandler = Delegate<void(const void* data, size_t length)>;

    virtual ~IceDataChannel() = default;
    // Called after the state became Gathered, Connected or Failed; empty removes it.
    virtual void setStateHandler(std::function<void()> handler) = 0;
    // One datagram over the nominated pair; dropped before there is one.
    virtual void send(const void* data, size_t length) = 0;
    // Each accepted datagram; the bytes are valid only during the call.
    virtual void setReceiveHandler(const ReceiveHandler& handler) = 0;
    virtual int state() = 0;
    // Of the nominated pair; empty before nomination.
    virtual SocketAddress localAddress() = 0;
    virtual SocketAddress remoteAddress() = 0;
};

// May remove, reorder or add local candidates once gathering ends.
class CandidateEvaluator {
public:
    virtual ~CandidateEvaluator() = default;
    virtual void evaluate(std::vector<std::shared_ptr<Candidate>>& candidates) = 0;
};

// One ICE negotiation (RFC 8445, UDP, one component): gathering, the exchange of
// candidates and credentials, the checks, then the data channel.
class Session : public IceDataChannel {
public:
    virtual void setGatheringCompletionDelay(const Duration& delay) = 0;
    virtual void setConnectivityTimeout(const Duration& timeout) = 0;
    // Throws std::logic_error "ICE session already started" unless New.
    virtual void startGathering() = 0;
    virtual std::vector<std::shared_ptr<Candidate>>& localCandidates() = 0;
    virtual void setRemoteCandidates(const std::vector<std::shared_ptr<Candidate>>& remote) = 0;
    virtual std::string localUfrag() = 0;
    virtual std::string localPassword() = 0;
    // Throws std::invalid_argument when the user fragment or the password cannot be
    // carried in a check (USERNAME or MESSAGE-INTEGRITY key too long).
    virtual void setRemoteCredentials(const std::string& ufrag, const std::string& password) = 0;
    virtual void setObfuscator(std::shared_ptr<DataObfuscator> obfuscator) = 0;
    // Throws std::logic_error "ICE session in unexpected state" unless Gathered.
    virtual void startChecks() = 0;
    virtual void setAcceptAnySource(bool accept) = 0;
};

}  // namespace quorvel::ice
