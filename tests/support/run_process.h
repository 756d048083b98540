#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quorvel::testing {

struct ProcessResult {
    int exitCode = -1;  // -1 when it was killed at the deadline
    std::string output;
};

// Runs a program to its end and collects its standard output; a program still
// running at `timeout` is killed.
ProcessResult runProcess(const std::vector<std::string>& arguments,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace quorvel::testing
