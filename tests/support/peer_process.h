#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace quorvel::testing {

// The full path of a program on PATH (or the sbin directories), or empty; a name
// with a slash is taken as a path and only checked.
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

// Runs a shell command line and returns its standard output; throws on failure.
std::string runCommand(const std::string& command);

}  // namespace quorvel::testing
