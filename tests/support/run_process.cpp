/*
 * Runs a child program with its standard output tied to a pipe, reads that pipe until it ends or
 * the deadline passes, then reaps the child and turns its status into an exit code. Reading comes
 * before waiting, because a child that fills the pipe would block and never exit.
 */
#include "tests/support/run_process.h"

#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorvel::testing {

namespace {

using Clock = std::chrono::steady_clock;

// posix_spawn does no PATH search, so the first argument must be a path to the program. The argv
// entries point into the strings of `arguments`, which outlive the call.
pid_t spawn(const std::vector<std::string>& arguments, posix_spawn_file_actions_t* actions) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + arguments.front());
    }
    return pid;
}

// Waits for `pid` until `deadline`; true when it ended (and was reaped).
bool waitFor(pid_t pid, Clock::time_point deadline, int& status) {
    while (true) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        // With WNOHANG, 0 means the child is still running; an error ends the wait as well, since
        // repeating it would not help.
        if (done == pid || done < 0) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        usleep(2000);
    }
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& arguments,
                         std::chrono::milliseconds timeout) {
    int pipeEnds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child; the copy that dup2 puts on
    // standard output does not carry the flag and stays open there.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    pid_t pid = -1;
    try {
        pid = spawn(arguments, &actions);
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        throw;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end, or read would never report the end of the output.
    close(pipeEnds[1]);

    ProcessResult result;
    const auto deadline = Clock::now() + timeout;
    bool timedOut = false;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd readable{pipeEnds[0], POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the deadline decides.
        if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char chunk[4096];
        const ssize_t got = read(pipeEnds[0], chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        result.output.append(chunk, static_cast<size_t>(got));
    }
    close(pipeEnds[0]);
    if (timedOut) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    waitFor(pid, Clock::now() + std::chrono::seconds(2), status);
    // A child ended by a signal also yields -1; one that calls exit(3) yields 3.
    result.exitCode = !timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace quorvel::testing
