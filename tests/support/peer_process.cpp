/*
 * Finds peer programs, tells whether they are mandatory, and runs shell commands for their output.
 */
#include "tests/support/peer_process.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace quorvel::testing {

std::string findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
    }
    // Servers live in the sbin directories, which a non-root PATH often lacks.
    const char* path = std::getenv("PATH");
    // PATH comes first, so a program found there wins over one in the added directories. With PATH
    // unset, a short default takes its place.
    std::istringstream dirs(std::string(path != nullptr ? path : "/usr/bin:/bin") +
                            ":/usr/sbin:/sbin:/usr/local/sbin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

// Only the exact text "true" counts; "1" or "TRUE" does not.
bool peersRequired() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

std::string runCommand(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run " + command);
    }
    std::string output;
    char chunk[4096];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
        output.append(chunk, got);
    }
    // The output is read to its end first, so the command cannot block on a full pipe. The status
    // is nonzero for a failing exit code and for a signal alike, and the output is then discarded.
    if (::pclose(pipe) != 0) {
        throw std::runtime_error("command failed: " + command);
    }
    return output;
}

}  // namespace quorvel::testing
