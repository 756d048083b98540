/*
 * Checks the pool's size, thread names, error handling and shutdown, and then the thread naming
 * and library lookup beneath it. The pool tests steer their tasks with atomics and a shared
 * future, so that they know which tasks are running before they assert. The naming tests hide a
 * system function for a while to reach the failure path.
 */
#include "foundation/reactor/thread_pool_executor.h"

#include <atomic>
#include <future>
#include <mutex>
#include <set>

#include <gtest/gtest.h>
#include <pthread.h>

#include "foundation/base/dynamic_library.h"
#include "foundation/reactor/thread_naming.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace quorvel {
namespace {

using testing::LogCapture;
using testing::waitUntil;

std::string threadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(ThreadPoolExecutor, ZeroMeansOneNamedThreadPerHardwareThread) {
    ThreadPoolExecutor pool(0);
    const size_t expected = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_EQ(pool.threadCount(), expected);
    std::mutex mutex;
    std::set<std::thread::id> ids;
    std::set<std::string> names;
    std::atomic<size_t> arrived{0};
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    for (size_t i = 0; i < expected; ++i) {
        pool.post([&, gate] {
            {
                std::lock_guard lock(mutex);
                ids.insert(std::this_thread::get_id());
                names.insert(threadName());
            }
            ++arrived;
            gate.wait();  // hold every thread so that each task gets its own
        });
    }
    // Each task records its id and name before it raises the count, so once all have arrived the
    // sets are complete and can be read without the mutex.
    ASSERT_TRUE(waitUntil([&] { return arrived == expected; }));
    release.set_value();
    EXPECT_EQ(ids.size(), expected);
    EXPECT_EQ(names, std::set<std::string>{"ThreadPoolExec"});
}

// With a single thread, the second task can run only after the first has thrown and been logged.
// Equal ids show that the same thread went on, and the log line is already there when next turns
// true.
TEST(ThreadPoolExecutor, ThrowingTaskIsLoggedAndTheThreadKeepsServing) {
    LogCapture capture("threadpool");
    ThreadPoolExecutor pool(1);
    std::atomic<bool> next{false};
    std::thread::id failedOn, nextOn;
    pool.post([&] {
        failedOn = std::this_thread::get_id();
        throw std::runtime_error("work failed");
    });
    pool.post([&] {
        nextOn = std::this_thread::get_id();
        next = true;
    });
    ASSERT_TRUE(waitUntil([&] { return next.load(); }));
    EXPECT_EQ(failedOn, nextOn);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[0].text, "Unhandled exception thrown by work item: work failed");
}

TEST(ThreadPoolExecutor, DestructionFinishesRunningTasksAndDropsQueuedOnes) {
    std::atomic<int> finished{0};
    std::atomic<int> queuedRan{0};
    std::atomic<bool> started{false};
    {
        ThreadPoolExecutor pool(1);
        pool.post([&] {
            started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ++finished;
        });
        for (int i = 0; i < 10; ++i) {
            pool.post([&] { ++queuedRan; });
        }
        // Leaves the scope only once the first task is running, since a task still queued would be
        // dropped. That task then sleeps for 50 ms on the only thread, so the destructor stops the
        // pool before any of the ten others can start.
        ASSERT_TRUE(waitUntil([&] { return started.load(); }));
    }
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(queuedRan, 0);
}

TEST(ThreadNaming, MissingSetThreadDescriptionLogsOnceAndNamesNothing) {
    LogCapture capture("executils");
    win32::hideFunction("KernelBase.dll", "SetThreadDescription");
    const ThreadNamer namer;
    // The lookup happens only in the constructor, so namer stays without the function after it is
    // restored.
    win32::restoreHiddenModules();
    EXPECT_FALSE(namer.available());
    std::string seen;
    // Uses a thread of its own, so the test thread's name is not at stake.
    std::thread([&] {
        const std::string before = threadName();
        namer.nameCurrentThread("Renamed");
        seen = threadName() == before ? "unchanged" : threadName();
    }).join();
    EXPECT_EQ(seen, "unchanged");
    EXPECT_EQ(capture.texts(),
              std::vector<std::string>{"Couldn't find SetThreadDescription in kernelbase.dll: "
                                       "Dynamic library function not found"});

    const ThreadNamer working;
    EXPECT_TRUE(working.available());
}

// Both failures must arrive as exceptions, not null results, because ThreadNamer relies on
// catching them to fall back to naming nothing.
TEST(DynamicLibrary, ReportsMissingLibraryAndFunction) {
    try {
        DynamicLibrary missing("nosuch.dll");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to load dynamic library: nosuch.dll");
    }
    DynamicLibrary kernel("KernelBase.dll");
    EXPECT_NE(kernel.function("SetThreadDescription"), nullptr);
    EXPECT_THROW(kernel.function("NoSuchFunction"), std::runtime_error);
}

}  // namespace
}  // namespace quorvel
