#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "foundation/net/socket_address.h"

namespace quorvel::ice {

enum class CandidateType : int {
    Host = 0,
    ServerReflexive = 1,
    PeerReflexive = 2,
    Relayed = 3,
};

// "host", "srflx", "prflx", "relay"; another value as its number.
std::string candidateTypeText(CandidateType type);
// The type preference of RFC 8445 section 5.1.2.2 as this agent weighs it.
uint32_t typePreference(CandidateType type);

// Priority of a candidate of `type` with `localPreference`, component 1.
uint32_t candidatePriority(CandidateType type, uint32_t localPreference);

// One local or remote transport address. Local server- and peer-reflexive
// candidates point weakly at the host candidate they derive from.
class Candidate {
public:
    Candidate(CandidateType type, SocketAddress address, std::shared_ptr<Candidate> base = {});

    // The base's address while the base lives, else the candidate's own.
    SocketAddress baseAddress() const;

    CandidateType type;
    SocketAddress address;
    // The STUN server a host candidate was gathered with; empty otherwise.
    SocketAddress stunServer;
    std::weak_ptr<Candidate> base;
    uint32_t priority = 0;
    uint32_t localPreference = 0;
    std::string foundation;
};

// "host : 10.0.0.1:5000 : (STUN) 198.51.100.1:3478[ : (base) <base>]"
std::ostream& operator<<(std::ostream& out, const Candidate& candidate);
// The same text, for log lines.
std::string toString(const Candidate& candidate);

}  // namespace quorvel::ice
