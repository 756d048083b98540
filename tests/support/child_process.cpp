/*
 * Runs a program with its input on a pipe and its output in a temporary file, which the parent
 * rereads from the start at each check. The constructor prepares everything that can fail early,
 * then forks. Every later question about the child's life goes through reap, which keeps pid_ and
 * exitStatus_ in step. All waiting is done by short sleeps between polls against a steady-clock
 * deadline.
 */
#include "tests/support/child_process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/peer_process.h"

namespace quorvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string makeOutputPath() {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/tarvo-child-XXXXXX";
    // mkstemp replaces the X characters in place and creates the file, which the child later opens
    // by name.
    const int fd = mkstemp(path.data());
    if (fd < 0) {
        throw std::runtime_error("cannot create the output file of a child process");
    }
    close(fd);
    return path;
}

// An exit with 3 gives 3; an end by signal 9 gives 128 + 9 = 137.
int statusOf(int raw) {
    if (WIFEXITED(raw)) {
        return WEXITSTATUS(raw);
    }
    if (WIFSIGNALED(raw)) {
        return 128 + WTERMSIG(raw);
    }
    return -1;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv) : argv_(std::move(argv)) {
    if (argv_.empty()) {
        throw std::runtime_error("no program to start");
    }
    const std::string program = findProgram(argv_[0]);
    if (program.empty()) {
        throw std::runtime_error("program not found: " + argv_[0]);
    }
    outputPath_ = makeOutputPath();
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // The pointers refer to the strings in argv_, and the list is built before the fork so that
    // the child need not allocate memory.
    std::vector<char*> args;
    for (auto& arg : argv_) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
        close(input[0]);
        close(input[1]);
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // A process group of its own, so that ending it also ends the children it
        // forks (socat forks one per connection).
        setpgid(0, 0);
        const int out = open(outputPath_.c_str(), O_WRONLY | O_TRUNC);
        // The duplicates on 0, 1 and 2 survive the exec, while the original pipe ends are
        // close-on-exec. A write end left open in the child would keep it from seeing the end of
        // its input.
        dup2(input[0], 0);
        dup2(out, 1);
        dup2(out, 2);
        execv(program.c_str(), args.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    setpgid(pid_, pid_);  // also from here, so the group exists before any kill
    close(input[0]);
    inputFd_ = input[1];
}

ChildProcess::~ChildProcess() {
    terminate();
    closeInput();
    unlink(outputPath_.c_str());
}

std::string ChildProcess::output() const {
    std::ifstream in(outputPath_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (output().find(text) != std::string::npos) {
            return true;
        }
        if (!running()) {
            // The program may have written the text and exited since the first look, so the file
            // is read once more.
            return output().find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool ChildProcess::writeInput(const std::string& data) {
    size_t done = 0;
    while (inputFd_ >= 0 && done < data.size()) {
        const ssize_t n = ::write(inputFd_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return inputFd_ >= 0;
}

void ChildProcess::closeInput() {
    if (inputFd_ >= 0) {
        close(inputFd_);
        inputFd_ = -1;
    }
}

// True means there is no child left to wait for. Clearing pid_ matters because the system may
// reuse the number once the child is reaped, and a later kill could then hit a stranger.
bool ChildProcess::reap(bool block) {
    if (pid_ <= 0) {
        return true;
    }
    int raw = 0;
    const pid_t r = waitpid(pid_, &raw, block ? 0 : WNOHANG);
    if (r == pid_) {
        exitStatus_ = statusOf(raw);
        pid_ = -1;
        return true;
    }
    return false;
}

bool ChildProcess::running() {
    return !reap(false);
}

int ChildProcess::waitExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!reap(false)) {
        if (Clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return exitStatus_;
}

void ChildProcess::terminate() {
    if (pid_ <= 0) {
        return;
    }
    const pid_t group = pid_;
    kill(-group, SIGTERM);
    // A stored status can be -1 too, so pid_ tells whether the program is still unreaped.
    if (waitExit(std::chrono::seconds(3)) < 0 && pid_ > 0) {
        kill(-group, SIGKILL);
        reap(true);
    }
}

}  // namespace quorvel::testing
