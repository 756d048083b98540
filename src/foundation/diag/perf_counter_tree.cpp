/*
 * Builds, searches, walks and prunes the process-wide tree of counters. A path is split at its
 * bars and followed from root(); nodeForCounter creates the nodes it misses, while findNode only
 * looks. Parents own their children and children point back weakly, and removeCounter climbs those
 * back links to drop the branches it has emptied.
 */
#include "foundation/diag/perf_counter_tree.h"

#include <algorithm>

namespace quorvel::perf {

namespace {

// The result has at least one segment: "a|b" gives "a" and "b", "a|" gives "a" and an empty one,
// and an empty path gives one empty segment.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> segments;
    std::string::size_type start = 0;
    for (;;) {
        const auto bar = path.find('|', start);
        // Without a further bar, `bar - start` is a huge count, which substr cuts to the rest of
        // the path.
        segments.push_back(path.substr(start, bar - start));
        if (bar == std::string::npos) {
            return segments;
        }
        start = bar + 1;
    }
}

}  // namespace

void CounterNode::addCounter(const std::string& name, std::shared_ptr<CounterBase> counter) {
    // Comes first because shared_from_this may throw, and the list is then still unchanged.
    counter->setNode(shared_from_this());
    counters_.emplace_back(name, std::move(counter));
}

void CounterNode::addChild(const std::string& name, const std::shared_ptr<CounterNode>& child) {
    children_.emplace(name, child);
    // A weak link, as a shared one would form a cycle with children_ and keep both nodes alive.
    child->parent_ = weak_from_this();
}

std::shared_ptr<CounterNode> CounterNode::getChild(const std::string& name) const {
    const auto it = children_.find(name);
    return it == children_.end() ? nullptr : it->second;
}

std::shared_ptr<CounterBase> CounterNode::getCounter(const std::string& name) const {
    const auto it = std::find_if(counters_.begin(), counters_.end(),
                                 [&](const auto& entry) { return entry.first == name; });
    return it == counters_.end() ? nullptr : it->second;
}

void CounterNode::removeCounter(const CounterBase* counter) {
    const auto it = std::find_if(counters_.begin(), counters_.end(),
                                 [&](const auto& entry) { return entry.second.get() == counter; });
    if (it != counters_.end()) {
        counters_.erase(it);
    }
}

void CounterNode::removeChild(const CounterNode* child) {
    const auto it = std::find_if(children_.begin(), children_.end(),
                                 [&](const auto& entry) { return entry.second.get() == child; });
    if (it != children_.end()) {
        children_.erase(it);
    }
}

void CounterNode::visit(CounterVisitor& visitor) const {
    // Both loops run over the live containers, so a visitor must not add or remove counters or
    // nodes during the walk.
    for (const auto& [name, counter] : counters_) {
        counter->report(name, visitor);
    }
    for (const auto& [name, child] : children_) {
        visitor.enterNode(name);
        child->visit(visitor);
        visitor.leaveNode(name);
    }
}

const std::shared_ptr<CounterNode>& root() {
    static const std::shared_ptr<CounterNode> node = std::make_shared<CounterNode>();
    return node;
}

std::shared_ptr<CounterNode> findNode(const std::string& path) {
    std::shared_ptr<CounterNode> node = root();
    // Needed because splitPath would turn the empty path into a search for a child with an empty
    // name.
    if (path.empty()) {
        return node;
    }
    for (const std::string& segment : splitPath(path)) {
        node = node->getChild(segment);
        if (!node) {
            return nullptr;
        }
    }
    return node;
}

void removeCounter(CounterBase& counter) {
    std::shared_ptr<CounterNode> node = counter.node();
    if (!node) {
        return;
    }
    // May release the last owner of the counter, so `counter` is not used after this.
    node->removeCounter(&counter);
    // Climbs while nodes are empty. Removing "c" from "x|b|c" drops "b" from "x", then "x" from
    // the root if nothing else is in it. The root has no parent, which ends the loop and keeps the
    // root. `node` holds a shared pointer, so a pruned node outlives its removal.
    for (auto parent = node->parent(); parent && node->isEmpty(); parent = node->parent()) {
        parent->removeChild(node.get());
        node = parent;
    }
}

void visitTree(CounterVisitor& visitor) {
    root()->visit(visitor);
}

void visitPath(const std::string& path, CounterVisitor& visitor) {
    if (const auto node = findNode(path)) {
        node->visit(visitor);
    }
}

namespace detail {

std::pair<std::shared_ptr<CounterNode>, std::string> nodeForCounter(const std::string& path) {
    std::vector<std::string> segments = splitPath(path);
    std::shared_ptr<CounterNode> node = root();
    // Stops before the last segment, which is the counter's name: "a|b|c" creates or finds "a" and
    // "b" and returns "b" with "c". The counter itself is not created here.
    for (size_t i = 0; i + 1 < segments.size(); ++i) {
        auto child = node->getChild(segments[i]);
        if (!child) {
            child = std::make_shared<CounterNode>();
            node->addChild(segments[i], child);
        }
        node = std::move(child);
    }
    return {std::move(node), std::move(segments.back())};
}

}  // namespace detail
}  // namespace quorvel::perf
