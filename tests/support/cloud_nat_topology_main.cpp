// The cloud peer-to-peer tests' network for tests outside C++ (the managed API's
// on Mono): sets up the namespaces, the NAT and coturn, runs one command inside
// the public namespace, and takes everything down when it ends.
//
//   cloud_nat_topology <program> [args...]
//
// The command runs where the engine, our cloud service and the simulated device
// belong, and finds in its environment:
//   TARVO_CLOUD_STUN_SERVER    the STUN server both sides use, as the cloud client
//                              factory takes it
//   TARVO_CLOUD_DEVICE_HOST    the address the simulated device listens on, so that
//                              the agent behind the NAT reaches it
//   TARVO_CLOUD_AGENT_NETWORK  the cloud_service.py command that starts every
//                              later device agent behind the NAT
// Exits with the command's status, or 77 (a test runner's "skipped") when the
// network cannot be made: not root, no veth or nftables, no coturn.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/cloud_nat_topology.h"

namespace {

constexpr int kUnavailable = 77;
constexpr int kCannotRun = 127;

int runCommand(char** argv) {
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("fork");
        return kCannotRun;
    }
    if (child == 0) {
        ::execvp(argv[0], argv);
        std::perror(argv[0]);
        ::_exit(kCannotRun);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <program> [args...]\n", argv[0]);
        return 2;
    }
    const quorvel::testing::CloudNatTopology topology;
    if (!topology.ok()) {
        std::fprintf(stderr, "cloud NAT topology unavailable: %s\n", topology.error().c_str());
        return kUnavailable;
    }
    ::setenv("TARVO_CLOUD_STUN_SERVER", quorvel::testing::CloudNatTopology::stunServer().c_str(),
             1);
    ::setenv("TARVO_CLOUD_DEVICE_HOST", quorvel::testing::CloudNatTopology::deviceHost(), 1);
    ::setenv("TARVO_CLOUD_AGENT_NETWORK", topology.agentNetworkCommand().c_str(), 1);
    return runCommand(argv + 1);
}
