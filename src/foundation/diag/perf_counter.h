#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/base/time.h"

namespace quorvel {

class TimeProvider;

namespace perf {

class CounterNode;

// An exponentially weighted mean: the first value is taken as it is, every later
// one moves the mean by 1/alpha of its distance.
class MovingAverage {
public:
    // Throws std::invalid_argument when alpha is below 1.
    explicit MovingAverage(double alpha);
    void add(double x);
    void reset();
    double value() const { return value_; }
    bool initialized() const { return initialized_; }

private:
    double value_ = 0;
    double alpha_;
    bool initialized_ = false;
};

struct LevelSnapshot {
    int32_t level = 0;
    int32_t min = 0;
    int32_t max = 0;
    double mean = 0;
    double standardDeviation = 0;
};

struct RateSnapshot {
    uint64_t total = 0;
    double rate = 0;
};

// Receives a walk of the counter tree; called on the walking thread with no
// counter lock held.
class CounterVisitor {
public:
    virtual ~CounterVisitor() = default;
    virtual void enterNode(const std::string& name) = 0;
    virtual void leaveNode(const std::string& name) = 0;
    // No counter of this system reports CPU time; kept for visitors that want it.
    virtual void visitCpuTime(const std::string& name) {}
    virtual void visitRate(const std::string& name, const RateSnapshot& snapshot) = 0;
    virtual void visitLevel(const std::string& name, const LevelSnapshot& snapshot) = 0;
};

// A counter's own fields are guarded by its mutex, so owners may update it from
// any thread; report snapshots under the mutex and calls the visitor after it.
class CounterBase {
public:
    virtual ~CounterBase() = default;
    virtual void report(const std::string& name, CounterVisitor& visitor) = 0;

    std::shared_ptr<CounterNode> node() const { return node_.lock(); }
    void setNode(const std::shared_ptr<CounterNode>& node) { node_ = node; }

protected:
    std::mutex mutex_;

private:
    std::weak_ptr<CounterNode> node_;
};

// A current level with its minimum, maximum, mean and variance (alpha 50).
class LevelCounterWithStats : public CounterBase {
public:
    LevelCounterWithStats();
    void report(const std::string& name, CounterVisitor& visitor) override;

    void setLevel(int32_t value);
    void setLevelWithoutStats(int32_t value);
    void resetLevel();
    void reset();
    LevelSnapshot snapshot();

private:
    int32_t level_ = 0;
    int32_t min_;
    int32_t max_;
    MovingAverage mean_;
    MovingAverage variance_;
};

// Events counted in windows of at least 2 seconds; the rate is that of the last
// closed window and changes only when an add closes one.
class RateCounter : public CounterBase {
public:
    RateCounter();
    explicit RateCounter(std::shared_ptr<TimeProvider> clock);
    void report(const std::string& name, CounterVisitor& visitor) override;

    void add(uint64_t count);
    void reset();
    RateSnapshot snapshot();

private:
    uint64_t total_ = 0;
    uint64_t windowCount_ = 0;
    Time windowStart_;
    double rate_ = 0;
    std::shared_ptr<TimeProvider> clock_;
};

// Records nothing and reports nothing.
class CpuTimeCounter : public CounterBase {
public:
    void report(const std::string&, CounterVisitor&) override {}
};

}  // namespace perf
}  // namespace quorvel
