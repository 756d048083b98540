/*
 * Checks the arithmetic of the counters and the shape of the counter tree. Rates run on a clock
 * the test moves by hand, and walks are recorded as strings to compare in order. The tree is
 * shared by the whole process, so the tests use names of their own and remove their counters
 * again.
 */
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/base/time_provider.h"
#include "foundation/diag/perf_counter_tree.h"

namespace quorvel::perf {
namespace {

// Time stands still until a test assigns `time`, which makes window lengths exact.
class ManualClock : public TimeProvider {
public:
    Time now() override { return time; }
    SteadyTime steadyNow() override { return SteadyTime(); }
    Time time = Time::fromSeconds(1'000'000);
};

// Flattens each callback to one string, so a single vector comparison checks both the content and
// the order of a walk.
class RecordingVisitor : public CounterVisitor {
public:
    void enterNode(const std::string& name) override { events.push_back("enter " + name); }
    void leaveNode(const std::string& name) override { events.push_back("leave " + name); }
    void visitRate(const std::string& name, const RateSnapshot& s) override {
        events.push_back("rate " + name + " " + std::to_string(s.total));
    }
    void visitLevel(const std::string& name, const LevelSnapshot& s) override {
        events.push_back("level " + name + " " + std::to_string(s.level));
    }
    std::vector<std::string> events;
};

TEST(PerfCounter, LevelStatisticsStartWithTheSecondSample) {
    LevelCounterWithStats counter;
    LevelSnapshot fresh = counter.snapshot();
    EXPECT_EQ(fresh.min, 0);
    EXPECT_EQ(fresh.max, 0);
    counter.setLevel(10);
    counter.setLevel(20);
    const LevelSnapshot s = counter.snapshot();
    EXPECT_EQ(s.level, 20);
    EXPECT_EQ(s.min, 10);
    EXPECT_EQ(s.max, 20);
    // (49 * 10 + 20) / 50 = 10.2. The deviation uses the earlier mean: 20 - 10 = 10, squared to
    // 100, whose root is 10.
    EXPECT_DOUBLE_EQ(s.mean, 10.2);
    EXPECT_DOUBLE_EQ(s.standardDeviation, 10);
    // The level becomes 99, but the maximum must stay at 20.
    counter.setLevelWithoutStats(99);
    EXPECT_EQ(counter.snapshot().max, 20);
    counter.reset();
    EXPECT_EQ(counter.snapshot().max, 0);
    EXPECT_THROW(MovingAverage(0.5), std::invalid_argument);
}

TEST(PerfCounter, RateChangesOnlyWhenAWindowCloses) {
    auto clock = std::make_shared<ManualClock>();
    RateCounter counter(clock);
    const Time start = clock->time;
    counter.add(100);
    clock->time = start + Duration::milliseconds(2500);
    // Closes a window of 2.5 seconds holding the first 100 events: 100 / 2.5 = 40. This event
    // counts towards the next window.
    counter.add(1);
    EXPECT_EQ(counter.snapshot().total, 101u);
    EXPECT_DOUBLE_EQ(counter.snapshot().rate, 40);
    // Only half a second into the second window, so the rate must not move.
    clock->time = start + Duration::seconds(3);
    counter.add(1);
    EXPECT_DOUBLE_EQ(counter.snapshot().rate, 40);
}

TEST(PerfCounter, TreeCreatesFindsWalksAndPrunes) {
    const auto counter = getLevelCounterWithStats("perftest|b|c");
    counter->setLevel(5);
    EXPECT_EQ(getLevelCounterWithStats("perftest|b|c"), counter);
    EXPECT_THROW(getCounter<RateCounter>("perftest|b|c"), std::bad_cast);
    getCounter<RateCounter>("perftest|a")->add(3);

    RecordingVisitor visitor;
    visitPath("perftest", visitor);
    // The walk starts inside "perftest", so that node has no enter or leave of its own; its
    // counter comes before its child.
    EXPECT_EQ(visitor.events,
              (std::vector<std::string>{"rate a 3", "enter b", "level c 5", "leave b"}));
    // Leaves "b" empty, so it is pruned, while "perftest" survives because it still holds "a".
    removeCounter(*counter);
    EXPECT_FALSE(findNode("perftest|b"));
    ASSERT_TRUE(findNode("perftest"));
    removeCounter(*getCounter<RateCounter>("perftest|a"));
    EXPECT_FALSE(findNode("perftest"));
    EXPECT_EQ(findNode(""), root());
}

TEST(PerfCounter, PathWithoutSeparatorNamesARootCounter) {
    CounterRef<LevelCounterWithStats> handle;
    handle.setLevel(3);  // empty: nothing happens
    {
        CounterRef<LevelCounterWithStats> attached;
        attached.attach("perftestroot", true);
        attached.setLevel(3);
        EXPECT_EQ(root()->getCounter("perftestroot"), attached.get());
    }
    // The inner handle was attached with removeOnDestroy, so leaving its scope took the counter
    // out of the tree.
    EXPECT_FALSE(root()->getCounter("perftestroot"));
}

}  // namespace
}  // namespace quorvel::perf
