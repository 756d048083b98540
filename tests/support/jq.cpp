/*
 * Passes JSON to the jq program through a temporary file and collects its output from a pipe,
 * removing the file before the result is judged.
 */
#include "tests/support/jq.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

namespace quorvel::testing {

std::optional<std::string> runJq(const std::string& json, const std::string& filter) {
    char path[] = "/tmp/tarvo-jq-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return std::nullopt;
    }
    close(fd);
    // The temporary stream closes at the end of this statement, so the text is on file before jq
    // starts.
    std::ofstream(path) << json;
    std::string quoted;
    for (char c : filter) {
        // A single quote cannot be escaped inside single quotes, so it closes, escapes and reopens
        // them: a'b becomes 'a'\''b'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    const std::string command = "jq -c '" + quoted + "' " + path + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    if (pipe != nullptr) {
        std::array<char, 4096> chunk;
        size_t n = 0;
        while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
            output.append(chunk.data(), n);
        }
    }
    const int status = pipe != nullptr ? pclose(pipe) : -1;
    std::remove(path);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    // Several results stay separated by their inner newlines.
    if (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    return output;
}

}  // namespace quorvel::testing
