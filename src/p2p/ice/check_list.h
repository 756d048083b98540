#pragma once

#include <memory>
#include <vector>

#include "p2p/ice/candidate_pair.h"

namespace quorvel::ice {

using CandidateList = std::vector<std::shared_ptr<Candidate>>;
using PairPtr = std::shared_ptr<CandidatePair>;

// The ordered pairs of one session's connectivity checks (RFC 8445 section 6.1.2):
// same-family pairs by priority, server-reflexive local parts replaced by their
// bases, duplicates and invalid pairs pruned, at most kMaxPairs kept, the first
// pair of each foundation Waiting. Reactor thread only.
class CheckList {
public:
    static constexpr size_t kMaxPairs = 20;

    CheckList(const CandidateList& local, const CandidateList& remote, bool controlling);

    PairPtr firstWaiting() const;
    PairPtr firstFrozen() const;
    // By candidate identity.
    PairPtr findPair(const std::shared_ptr<Candidate>& local,
                     const std::shared_ptr<Candidate>& remote) const;
    std::shared_ptr<Candidate> findLocalCandidate(const SocketAddress& address) const;
    // Before the first pair of strictly lower priority.
    void insertByPriority(const PairPtr& pair);
    // Every pair Succeeded or Failed (true when empty).
    bool allChecksDone() const;

    const std::vector<PairPtr>& pairs() const { return pairs_; }
    bool empty() const { return pairs_.empty(); }
    size_t size() const { return pairs_.size(); }

private:
    void replaceReflexiveLocals();
    void pruneDuplicates();
    void unfreezeFirstOfEachFoundation();

    std::vector<PairPtr> pairs_;
};

}  // namespace quorvel::ice
