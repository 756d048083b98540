#include "tests/support/child_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quorvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string makeOutputPath() {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/tarvo-child-XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) {
        throw std::runtime_error("cannot create the output file of a child process");
    }
    close(fd);
    return path;
}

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

std::string findExecutable(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return access(name.c_str(), X_OK) == 0 ? name : std::string();
    }
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/" + name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

ChildProcess::ChildProcess(std::vector<std::string> argv) : argv_(std::move(argv)) {
    if (argv_.empty()) {
        throw std::runtime_error("no program to start");
    }
    const std::string program = findExecutable(argv_[0]);
    if (program.empty()) {
        throw std::runtime_error("program not found: " + argv_[0]);
    }
    outputPath_ = makeOutputPath();
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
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
        const int out = open(outputPath_.c_str(), O_WRONLY | O_TRUNC);
        dup2(input[0], 0);
        dup2(out, 1);
        dup2(out, 2);
        execv(program.c_str(), args.data());
        _exit(127);
    }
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

bool ChildProcess::running() { return !reap(false); }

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
    kill(pid_, SIGTERM);
    if (waitExit(std::chrono::seconds(3)) < 0 && pid_ > 0) {
        kill(pid_, SIGKILL);
        reap(true);
    }
}

int runProgram(const std::vector<std::string>& argv, std::string* output,
               std::chrono::milliseconds timeout) {
    ChildProcess child(argv);
    child.closeInput();
    const int status = child.waitExit(timeout);
    if (output != nullptr) {
        *output = child.output();
    }
    return status;
}

int freeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("cannot find a free loopback port");
    }
    close(fd);
    return ntohs(address.sin_port);
}

bool loopbackPortOpen(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool open = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return open;
}

}  // namespace quorvel::testing
