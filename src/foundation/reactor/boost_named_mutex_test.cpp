/*
 * Tests the create modes, the quiet uncontended path and the one-second warning against real
 * interprocess mutexes. Contention comes from a spawned helper process: the test waits for its
 * "locked" line, lets a thread block on the same name, and sends a newline to have the mutex
 * released. Log lines are captured throughout, so both the presence and the absence of a warning
 * can be checked.
 */
#include "foundation/reactor/boost_named_mutex.h"

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

extern char** environ;

namespace quorvel {
namespace {

using testing::LogCapture;
using testing::waitUntil;
namespace ipc = boost::interprocess;

const char kWarningStart[] = "Failed to acquire named mutex after ";

// Mutex names are shared across processes, so the process id keeps parallel runs apart: "held" in
// process 4321 gives "tarvo-test-held-4321".
std::string uniqueName(const char* what) {
    return std::string("tarvo-test-") + what + "-" + std::to_string(getpid());
}

// The helper executable holding a named mutex, talked to over its stdin and
// stdout. Killed and reaped on destruction if it is still running.
class MutexHolder {
public:
    explicit MutexHolder(const std::string& name) {
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // The child must not keep the parent's ends: with its own copy of in[1] open, it would
        // never see end of file on its stdin.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string path = TARVO_NAMED_MUTEX_HOLDER;
        char* argv[] = {path.data(), const_cast<char*>(name.c_str()), nullptr};
        const int spawned = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops the child's ends for the same reason: while out[1] stayed open here,
        // readLine could not see end of file after the helper exits.
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
        if (spawned != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + path);
        }
    }
    ~MutexHolder() {
        // Closing the pipe first gives the helper end of file on its stdin before its exit is
        // waited for.
        close(toChild_);
        close(fromChild_);
        if (pid_ > 0 && !reap(std::chrono::seconds(5))) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // The next line the helper prints, or "" when none comes in time.
    std::string readLine(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string line;
        char c = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            // Polling in 50 ms slices keeps a silent helper from blocking read past the deadline,
            // which is checked again after each slice. Reading one byte at a time leaves whatever
            // follows the newline in the pipe for the next call.
            pollfd fd{fromChild_, POLLIN, 0};
            if (poll(&fd, 1, 50) == 1) {
                // End of file or a read error also yields "", and a partly read line is dropped.
                if (read(fromChild_, &c, 1) != 1) {
                    return "";
                }
                if (c == '\n') {
                    return line;
                }
                line += c;
            }
        }
        return "";
    }
    void release() { static_cast<void>(write(toChild_, "\n", 1)); }
    // Waits for the helper to exit; true with its status 0.
    bool reap(std::chrono::milliseconds timeout) {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the helper still runs, so the condition turns true
        // only once its status has been collected.
        const bool done =
            waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
        if (done) {
            pid_ = -1;
        }
        return done && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
};

TEST(BoostNamedMutex, UnknownModeThrows) {
    try {
        // Mode 5 lies outside 0 to 3, so the exception comes from the switch before any mutex is
        // created.
        BoostNamedMutex mutex(uniqueName("mode"), 5);
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Unknown create mode");
    }
}

TEST(BoostNamedMutex, CreateAndOpenModesFollowTheNamesExistence) {
    const std::string name = uniqueName("modes");
    // A mutex left under this name by an earlier process with the same id would make the OpenOnly
    // check below fail.
    ipc::named_mutex::remove(name.c_str());
    EXPECT_THROW(BoostNamedMutex(name, BoostNamedMutex::OpenOnly), ipc::interprocess_exception);
    {
        BoostNamedMutex created(name, BoostNamedMutex::CreateOnly);
        EXPECT_THROW(BoostNamedMutex(name, BoostNamedMutex::CreateOnly),
                     ipc::interprocess_exception);
        BoostNamedMutex opened(name, BoostNamedMutex::OpenOnly);
        BoostNamedMutex either(name, BoostNamedMutex::OpenOrCreate);
    }
    // All three objects are gone by now, yet opening succeeds: destroying them does not remove the
    // name.
    BoostNamedMutex stillThere(name, BoostNamedMutex::OpenOnly);
    ipc::named_mutex::remove(name.c_str());
}

TEST(BoostNamedMutex, UncontendedLockReturnsAtOnceWithoutWarning) {
    LogCapture capture("namedmutex");
    BoostNamedMutex mutex(uniqueName("free"), BoostNamedMutex::RemoveThenOpenOrCreate);
    const auto start = std::chrono::steady_clock::now();
    mutex.lock();
    mutex.unlock();
    // Half a second is well below the one-second timed attempt, so lock cannot have run into its
    // timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_TRUE(capture.lines().empty());
}

TEST(BoostNamedMutex, WaitsForAnotherProcessAndWarnsOnceAfterASecond) {
    const std::string name = uniqueName("held");
    LogCapture capture("namedmutex");
    // This must come before the helper starts, because removing the name later could leave the two
    // processes on different mutexes.
    BoostNamedMutex mutex(name, BoostNamedMutex::RemoveThenOpenOrCreate);
    MutexHolder holder(name);
    // The waiter may start only once the helper holds the mutex; otherwise it could get it first
    // and never warn.
    ASSERT_EQ(holder.readLine(std::chrono::seconds(10)), "locked");

    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
        mutex.lock();
        acquired = true;
    });
    const bool warned =
        waitUntil([&] { return !capture.lines().empty(); }, std::chrono::seconds(5));
    // A fatal assertion here would return while the waiter is still joinable, and destroying such
    // a thread calls std::terminate.
    EXPECT_TRUE(warned);
    EXPECT_FALSE(acquired.load());
    // A second of waiting without a second warning.
    EXPECT_FALSE(waitUntil([&] { return capture.lines().size() > 1; }, std::chrono::seconds(1)));
    holder.release();
    EXPECT_TRUE(waitUntil([&] { return acquired.load(); }, std::chrono::seconds(5)));
    waiter.join();
    mutex.unlock();
    EXPECT_EQ(holder.readLine(std::chrono::seconds(5)), "unlocked");
    EXPECT_TRUE(holder.reap(std::chrono::seconds(5)));

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 3);
    // The elapsed time is printed as hours, minutes, seconds and microseconds, so a wait of
    // 1.000153 s reads "00:00:01.000153". The deadline is one second after the start, which puts a
    // prompt warning in the 00:00:01 range.
    const std::regex text(std::string(kWarningStart) + R"(00:00:01\.\d{6}, still waiting)");
    EXPECT_TRUE(std::regex_match(lines[0].text, text)) << lines[0].text;
    ipc::named_mutex::remove(name.c_str());
}

}  // namespace
}  // namespace quorvel
