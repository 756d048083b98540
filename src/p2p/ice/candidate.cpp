/*
 * Turns a candidate's type and local preference into its priority, finds the address it was
 * derived from, and renders it as text. The link to the base is weak, so code that follows it
 * locks it first and copes with a base that has gone.
 */
#include "p2p/ice/candidate.h"

#include <ostream>
#include <sstream>

namespace quorvel::ice {

std::string candidateTypeText(CandidateType type) {
    switch (type) {
        case CandidateType::Host:
            return "host";
        case CandidateType::ServerReflexive:
            return "srflx";
        case CandidateType::PeerReflexive:
            return "prflx";
        case CandidateType::Relayed:
            return "relay";
    }
    return std::to_string(static_cast<int>(type));
}

// Peer-reflexive ranks above server-reflexive, and an unknown type ranks with Relayed at 0.
uint32_t typePreference(CandidateType type) {
    switch (type) {
        case CandidateType::Host:
            return 126;
        case CandidateType::ServerReflexive:
            return 100;
        case CandidateType::PeerReflexive:
            return 110;
        case CandidateType::Relayed:
            return 0;
    }
    return 0;
}

// `localPreference` must fit in 16 bits or it would carry into the type preference. A host with
// 0xFFFF gets (126 << 24) + (65535 << 8) + 1 = 2130706177.
uint32_t candidatePriority(CandidateType type, uint32_t localPreference) {
    return (typePreference(type) << 24) + (localPreference << 8) + 1;
}

// The base's local preference is copied once here; a later change to the base does not reach this
// candidate.
Candidate::Candidate(CandidateType candidateType, SocketAddress candidateAddress,
                     std::shared_ptr<Candidate> baseCandidate)
    : type(candidateType),
      address(std::move(candidateAddress)),
      base(baseCandidate),
      localPreference(baseCandidate ? baseCandidate->localPreference : 0) {}

SocketAddress Candidate::baseAddress() const {
    if (const auto locked = base.lock()) {
        return locked->address;
    }
    return address;
}

// Recurses through the bases that are still alive; an expired one is left out of the text.
std::ostream& operator<<(std::ostream& out, const Candidate& candidate) {
    out << candidateTypeText(candidate.type) << " : " << candidate.address << " : (STUN) "
        << candidate.stunServer;
    if (const auto base = candidate.base.lock()) {
        out << " : (base) " << *base;
    }
    return out;
}

std::string toString(const Candidate& candidate) {
    std::ostringstream out;
    out << candidate;
    return out.str();
}

}  // namespace quorvel::ice
