#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace quorvel::testing {

// The full path of a program on PATH, or empty.
std::string findProgram(const std::string& name);

// True when CI=true: a test whose peer is missing then fails instead of skipping.
bool peersRequired();

// Skips (or, under CI=true, fails) the calling test when `program` is not installed.
#define TARVO_REQUIRE_PEER(program)                                                      \
    do {                                                                                 \
        if (::quorvel::testing::findProgram(program).empty()) {                          \
            if (::quorvel::testing::peersRequired()) {                                   \
                FAIL() << "peer program " << (program) << " is not installed";           \
            }                                                                            \
            GTEST_SKIP() << "*** SKIPPED: peer program " << (program)                    \
                         << " is not installed (install it with tools/install-deps.sh)"; \
        }                                                                                \
    } while (0)

// A program the test started, in a process group of its own; the destructor ends
// that group (SIGTERM, then SIGKILL after 2 s) by its id and reaps the program.
class PeerProcess {
public:
    // Starts `argv` (argv[0] looked up on PATH); throws std::runtime_error on failure.
    explicit PeerProcess(const std::vector<std::string>& argv);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    pid_t pid() const { return pid_; }
    // True while the process has not exited.
    bool running();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Runs a shell command line and returns its standard output; throws on failure.
std::string runCommand(const std::string& command);

}  // namespace quorvel::testing
