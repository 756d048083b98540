#pragma once

#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "foundation/diag/perf_counter.h"

// The process-wide tree of named counters. Paths are segments separated by "|":
// every segment but the last names a node below the root, the last a counter.
// The tree has no lock: build, prune and walk it from one thread at a time.
namespace quorvel::perf {

class CounterNode : public std::enable_shared_from_this<CounterNode> {
public:
    // Appends the counter and points it at this node. The node must be owned by a
    // shared pointer (std::bad_weak_ptr otherwise).
    void addCounter(const std::string& name, std::shared_ptr<CounterBase> counter);
    // Inserts `child` unless one of that name exists; points `child` here either way.
    void addChild(const std::string& name, const std::shared_ptr<CounterNode>& child);
    std::shared_ptr<CounterNode> getChild(const std::string& name) const;
    std::shared_ptr<CounterBase> getCounter(const std::string& name) const;
    void removeCounter(const CounterBase* counter);
    void removeChild(const CounterNode* child);
    bool isEmpty() const { return counters_.empty() && children_.empty(); }
    std::shared_ptr<CounterNode> parent() const { return parent_.lock(); }
    // Counters in insertion order, then children in name order.
    void visit(CounterVisitor& visitor) const;

private:
    std::vector<std::pair<std::string, std::shared_ptr<CounterBase>>> counters_;
    std::map<std::string, std::shared_ptr<CounterNode>> children_;
    std::weak_ptr<CounterNode> parent_;
};

// Made on first use, kept for the life of the process.
const std::shared_ptr<CounterNode>& root();
// The node at a path of node names; the root for "", empty when one is missing.
std::shared_ptr<CounterNode> findNode(const std::string& path);
// Takes the counter out of its node and prunes the nodes that became empty.
void removeCounter(CounterBase& counter);
void visitTree(CounterVisitor& visitor);
void visitPath(const std::string& path, CounterVisitor& visitor);

namespace detail {
// The node that holds the counter of `path`, created with its missing ancestors,
// and the counter's own name.
std::pair<std::shared_ptr<CounterNode>, std::string> nodeForCounter(const std::string& path);
}  // namespace detail

// The counter of kind Counter at `path`, created with its missing nodes. Throws
// std::bad_cast when the path names a counter of another kind.
template <typename Counter>
std::shared_ptr<Counter> getCounter(const std::string& path) {
    auto [node, name] = detail::nodeForCounter(path);
    if (auto existing = node->getCounter(name)) {
        auto typed = std::dynamic_pointer_cast<Counter>(existing);
        if (!typed) {
            throw std::bad_cast();
        }
        return typed;
    }
    auto created = std::make_shared<Counter>();
    node->addCounter(name, created);
    return created;
}

inline std::shared_ptr<LevelCounterWithStats> getLevelCounterWithStats(const std::string& path) {
    return getCounter<LevelCounterWithStats>(path);
}

// A component's handle on its counter: every operation on an empty handle does
// nothing, so an unattached component pays one test per update.
template <typename Counter>
class CounterRef {
public:
    CounterRef() = default;
    CounterRef(const CounterRef&) = delete;
    CounterRef& operator=(const CounterRef&) = delete;
    ~CounterRef() {
        if (removeOnDestroy_) {
            detach();
        }
    }

    void attach(const std::string& path, bool removeOnDestroy) {
        counter_ = getCounter<Counter>(path);
        removeOnDestroy_ = removeOnDestroy;
    }
    // Takes the counter out of the tree; the handle keeps updating it.
    void detach() {
        if (counter_) {
            removeCounter(*counter_);
        }
    }
    const std::shared_ptr<Counter>& get() const { return counter_; }

    void setLevel(int32_t value) {
        if (counter_) {
            counter_->setLevel(value);
        }
    }
    void setLevelWithoutStats(int32_t value) {
        if (counter_) {
            counter_->setLevelWithoutStats(value);
        }
    }
    void resetLevel() {
        if (counter_) {
            counter_->resetLevel();
        }
    }
    void reset() {
        if (counter_) {
            counter_->reset();
        }
    }
    void add(uint64_t count) {
        if (counter_) {
            counter_->add(count);
        }
    }

private:
    std::shared_ptr<Counter> counter_;
    bool removeOnDestroy_ = false;
};

}  // namespace quorvel::perf
