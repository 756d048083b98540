#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quorvel::testing {

// A peer program started by a test, in a process group of its own: its stdout and
// stderr go to one file that the test can search, its stdin is a pipe. The
// destructor ends the group (SIGTERM, then SIGKILL after a bounded wait) and reaps
// the program. Used from one test thread.
class ChildProcess {
public:
    // argv[0] is looked up on PATH; throws std::runtime_error when it cannot start.
    explicit ChildProcess(std::vector<std::string> argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Everything the process wrote so far.
    std::string output() const;
    // Waits until the output contains `text`; false on time-out or early exit.
    bool waitForOutput(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Writes all of `data` to the process's stdin; false when the pipe is closed.
    bool writeInput(const std::string& data);
    void closeInput();
    // Waits for the exit; the exit status (or 128 + signal), -1 on time-out.
    int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool running();
    void terminate();

private:
    bool reap(bool block);

    std::vector<std::string> argv_;
    std::string outputPath_;
    pid_t pid_ = -1;
    int inputFd_ = -1;
    int exitStatus_ = -1;
};

}  // namespace quorvel::testing
