#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorvel::testing {

// A program started by a test (a peer server). The destructor ends it: SIGTERM,
// then SIGKILL when it has not gone within two seconds.
class ChildProcess {
public:
    // Throws std::runtime_error when the program cannot be started.
    explicit ChildProcess(const std::vector<std::string>& arguments);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // False once the program has ended.
    bool running();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

struct ProcessResult {
    int exitCode = -1;  // -1 when it was killed at the deadline
    std::string output;
};

// Runs a program to its end and collects its standard output; a program still
// running at `timeout` is killed.
ProcessResult runProcess(const std::vector<std::string>& arguments,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

// "/usr/sbin/apache2" or empty when `name` is on no usual path.
std::string findProgram(const std::string& name);

}  // namespace quorvel::testing
