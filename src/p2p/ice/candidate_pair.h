#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "foundation/base/cancelable_task.h"
#include "p2p/ice/candidate.h"

namespace quorvel::ice {

enum class PairState : int {
    Frozen = 0,
    Waiting = 1,
    InProgress = 2,
    Succeeded = 3,
    Failed = 4,
};

const char* pairStateName(PairState state);

// The RFC 8445 pair priority: G is the controlling side's candidate priority.
uint64_t pairPriority(uint32_t controllingPriority, uint32_t controlledPriority);

// A local and a remote candidate checked together.
class CandidatePair {
public:
    CandidatePair(std::shared_ptr<Candidate> localCandidate,
                  std::shared_ptr<Candidate> remoteCandidate, bool controlling);

    std::shared_ptr<Candidate> local;
    std::shared_ptr<Candidate> remote;
    uint64_t priority;
    std::string foundation;
    PairState state = PairState::Frozen;
    bool triggered = false;
    bool nominated = false;
    // The outstanding check, if any.
    TaskHandle transaction;
};

// "[10.0.0.1:5000, 10.0.0.2:6000]"
std::ostream& operator<<(std::ostream& out, const CandidatePair& pair);
std::string toString(const CandidatePair& pair);

}  // namespace quorvel::ice
