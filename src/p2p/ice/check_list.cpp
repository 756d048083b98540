/*
 * Builds and searches the list of candidate pairs to check. The constructor does the heavy work in
 * a fixed order: pair, sort, swap reflexive locals for their bases, prune, cap, unfreeze. The
 * searches afterwards scan from the front, so they return the best-placed match, or null when
 * there is none. Pairs are shared and their states can be changed from outside, so the state
 * queries read them afresh on each call.
 */
#include "p2p/ice/check_list.h"

#include <algorithm>
#include <set>
#include <sstream>
#include <string>

#include "foundation/log/logger.h"

namespace quorvel::ice {

namespace {

const Logger logger("icechecklist");

template <typename T>
std::string textOf(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

}  // namespace

// Each step relies on the one before. Swapping in bases is what creates duplicates, so pruning
// follows it; pruning after the sort keeps the higher-priority twin; capping after the pruning
// keeps duplicates from using up slots; and unfreezing last gives Waiting only to pairs that stay.
CheckList::CheckList(const CandidateList& local, const CandidateList& remote, bool controlling) {
    for (const auto& l : local) {
        for (const auto& r : remote) {
            if (l->address.addressType() != r->address.addressType()) {
                continue;
            }
            pairs_.push_back(std::make_shared<CandidatePair>(l, r, controlling));
            logf(logger, log::Debug, "Adding candidate pair %s", textOf(*pairs_.back()));
        }
    }
    // Stable, so pairs of equal priority keep the order of the input lists, local first and then
    // remote.
    std::stable_sort(pairs_.begin(), pairs_.end(),
                     [](const PairPtr& a, const PairPtr& b) { return a->priority > b->priority; });
    replaceReflexiveLocals();
    pruneDuplicates();
    if (pairs_.size() > kMaxPairs) {
        pairs_.resize(kMaxPairs);
    }
    unfreezeFirstOfEachFoundation();
}

// Only the local candidate changes: the pair keeps the priority and foundation it got from the
// reflexive one, so the sort order still holds. A pair whose base has expired is dropped.
void CheckList::replaceReflexiveLocals() {
    for (auto it = pairs_.begin(); it != pairs_.end();) {
        CandidatePair& pair = **it;
        if (pair.local->type != CandidateType::ServerReflexive) {
            ++it;
            continue;
        }
        if (const auto base = pair.local->base.lock()) {
            logf(logger, log::Debug, "Replacing local part of %s with %s", textOf(pair),
                 base->address);
            pair.local = base;
            ++it;
        } else {
            logf(logger, log::Debug, "Pruning invalid pair %s", textOf(pair));
            it = pairs_.erase(it);
        }
    }
}

// Compares addresses, not candidate objects, and keeps the earlier pair. After an erase the next
// pair has moved into slot `i`, so the index stays put.
void CheckList::pruneDuplicates() {
    for (size_t i = 1; i < pairs_.size();) {
        const CandidatePair& later = *pairs_[i];
        const bool duplicate =
            std::any_of(pairs_.begin(), pairs_.begin() + static_cast<std::ptrdiff_t>(i),
                        [&](const PairPtr& earlier) {
                            return earlier->local->address == later.local->address &&
                                   earlier->remote->address == later.remote->address;
                        });
        if (duplicate) {
            // Logged before the erase, which may destroy the pair that `later` refers to.
            logf(logger, log::Debug, "Pruning duplicate pair %s", textOf(later));
            pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

// The insert succeeds only for a foundation not seen yet, and the list is sorted, so the pair
// woken is the highest-placed one of its foundation.
void CheckList::unfreezeFirstOfEachFoundation() {
    std::set<std::string> foundations;
    for (const auto& pair : pairs_) {
        if (foundations.insert(pair->foundation).second) {
            pair->state = PairState::Waiting;
        }
    }
}

PairPtr CheckList::firstWaiting() const {
    for (const auto& pair : pairs_) {
        if (pair->state == PairState::Waiting) {
            return pair;
        }
    }
    return nullptr;
}

PairPtr CheckList::firstFrozen() const {
    for (const auto& pair : pairs_) {
        if (pair->state == PairState::Frozen) {
            return pair;
        }
    }
    return nullptr;
}

// A pair whose reflexive local was replaced is found under the base, not under the reflexive
// candidate.
PairPtr CheckList::findPair(const std::shared_ptr<Candidate>& local,
                            const std::shared_ptr<Candidate>& remote) const {
    for (const auto& pair : pairs_) {
        if (pair->local == local && pair->remote == remote) {
            return pair;
        }
    }
    return nullptr;
}

std::shared_ptr<Candidate> CheckList::findLocalCandidate(const SocketAddress& address) const {
    for (const auto& pair : pairs_) {
        if (pair->local->address == address) {
            return pair->local;
        }
    }
    return nullptr;
}

// With priorities 9, 7, 7, 3 a new 7 lands just before the 3, and one below 3 goes to the end. The
// pair keeps its own state, and neither the duplicate check nor the kMaxPairs cap is applied here.
void CheckList::insertByPriority(const PairPtr& pair) {
    const auto position = std::find_if(pairs_.begin(), pairs_.end(), [&](const PairPtr& other) {
        return other->priority < pair->priority;
    });
    pairs_.insert(position, pair);
}

bool CheckList::allChecksDone() const {
    return std::all_of(pairs_.begin(), pairs_.end(), [](const PairPtr& pair) {
        return pair->state == PairState::Succeeded || pair->state == PairState::Failed;
    });
}

}  // namespace quorvel::ice
