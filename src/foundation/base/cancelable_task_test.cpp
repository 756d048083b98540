/*
 * Checks the life of a CancelableTask run from start() to finish(), and what its handles can do at
 * each point. Counters and call lists captured by the cancel functions show which cancellations
 * got through.
 */
#include "foundation/base/cancelable_task.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(CancelableTask, StartsOnceUntilFinished) {
    CancelableTask task;
    EXPECT_FALSE(task.isStarted());
    TaskHandle handle = task.start();
    EXPECT_TRUE(task.isStarted());
    try {
        task.start();
        FAIL() << "no throw";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "CancelableTask already started");
    }
    task.finish();
    EXPECT_FALSE(handle.isPending());
    EXPECT_NO_THROW(task.start());
}

TEST(CancelableTask, HandleCancelsOnceWhileRunningAndNothingAfterFinish) {
    int cancels = 0;
    CancelableTask task([&] { ++cancels; });
    TaskHandle handle = task.start();
    handle.cancel();
    EXPECT_EQ(cancels, 1);
    // cancel() empties the handle itself; the task is still started, as its cancel function does
    // not finish it.
    EXPECT_FALSE(handle.isPending());
    handle.cancel();
    EXPECT_EQ(cancels, 1);

    task.finish();
    TaskHandle later = task.start();
    task.finish();
    later.cancel();
    EXPECT_EQ(cancels, 1);
}

TEST(CancelableTask, DefaultCancelFinishesTheTask) {
    CancelableTask task;
    TaskHandle handle = task.start();
    handle.cancel();
    EXPECT_FALSE(task.isStarted());
}

TEST(CancelableTask, ReplacedCancelFunctionIsTakenAtStart) {
    std::vector<int> calls;
    CancelableTask task;
    task = [&] { calls.push_back(1); };
    TaskHandle handle = task.start();
    // start() copied the first function into the run, so this one would serve only a later
    // start().
    task = [&] { calls.push_back(2); };
    handle.cancel();
    EXPECT_EQ(calls, std::vector<int>{1});
}

TEST(TaskHandleList, CancelsEveryLiveTaskWhenDestroyed) {
    int cancels = 0;
    CancelableTask a([&] { ++cancels; });
    CancelableTask b([&] { ++cancels; });
    CancelableTask c([&] { ++cancels; });
    {
        TaskHandleList list;
        list.push_back(a.start());
        list.push_back(b.start());
        list.push_back(c.start());
        // Finishing b expires its handle, so destroying the list cancels just a and c.
        b.finish();
    }
    EXPECT_EQ(cancels, 2);

    // Being cancelled did not finish a, and start() would throw while that run is live.
    a.finish();
    std::vector<TaskHandle> handles{a.start(), TaskHandle()};
    TaskHandle::cancelAll(handles);
    EXPECT_EQ(cancels, 3);
    EXPECT_TRUE(handles.empty());
}

}  // namespace
}  // namespace quorvel
