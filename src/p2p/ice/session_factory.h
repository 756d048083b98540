#pragma once

#include <memory>

#include "p2p/ice/session.h"

namespace quorvel::ice {

// Hands out ICE sessions.
class SessionFactory {
public:
    virtual ~SessionFactory() = default;
    virtual std::shared_ptr<Session> createSession(bool controlling) = 0;
    // Sessions made later get this evaluator; earlier ones keep theirs.
    virtual void setCandidateEvaluator(std::shared_ptr<CandidateEvaluator> evaluator) = 0;
};

}  // namespace quorvel::ice
