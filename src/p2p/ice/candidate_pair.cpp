/*
 * Joins a local and a remote candidate into a pair, with a priority and foundation derived from
 * both, and gives pairs and their states a text form for logs.
 */
#include "p2p/ice/candidate_pair.h"

#include <algorithm>
#include <ostream>
#include <sstream>

namespace quorvel::ice {

const char* pairStateName(PairState state) {
    switch (state) {
        case PairState::Frozen:
            return "Frozen";
        case PairState::Waiting:
            return "Waiting";
        case PairState::InProgress:
            return "InProgress";
        case PairState::Succeeded:
            return "Succeeded";
        case PairState::Failed:
            return "Failed";
    }
    return "?";
}

// Widened to 64 bits before the shift, which would otherwise lose the upper half. The smaller
// priority dominates and the last bit breaks the tie between roles: (2, 1) gives (1 << 32) + 5,
// and (1, 2) gives (1 << 32) + 4.
uint64_t pairPriority(uint32_t controllingPriority, uint32_t controlledPriority) {
    const uint64_t g = controllingPriority;
    const uint64_t d = controlledPriority;
    return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

// Both candidates must be non-null. The later initializers read the members, not the moved-from
// parameters, so `local` and `remote` must stay declared before `priority` and `foundation`. Both
// values are snapshots: set them on the candidates before pairing.
CandidatePair::CandidatePair(std::shared_ptr<Candidate> localCandidate,
                             std::shared_ptr<Candidate> remoteCandidate, bool controlling)
    : local(std::move(localCandidate)),
      remote(std::move(remoteCandidate)),
      priority(controlling ? pairPriority(local->priority, remote->priority)
                           : pairPriority(remote->priority, local->priority)),
      foundation(local->foundation + "/" + remote->foundation) {}

std::ostream& operator<<(std::ostream& out, const CandidatePair& pair) {
    return out << "[" << pair.local->address << ", " << pair.remote->address << "]";
}

std::string toString(const CandidatePair& pair) {
    std::ostringstream out;
    out << pair;
    return out.str();
}

}  // namespace quorvel::ice
